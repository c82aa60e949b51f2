// verify --key PUBLIC FILE: the launcher's check against a given key, by the
// key's kind.
#include <iostream>
#include <stdexcept>

#include "Commands.h"
#include "FileText.h"
#include "Signer.h"
#include "descriptor/Descriptor.h"
#include "descriptor/KeyFingerprint.h"

namespace qeva::publish {

const char* const kVerifyUsage =
    "usage: qeva-publish verify --key PUBLIC FILE\n"
    "  The launcher's check of FILE's signature of the key's kind: prints the key's kind\n"
    "  and fingerprint, the digest that kind signs, and whether the signature is valid,\n"
    "  does not match or is missing (exit 0 only when valid). PUBLIC: a PEM key of either\n"
    "  kind, or the exponent=/modulus= text of an RSA key.\n";

int RunVerify(const std::vector<std::string>& Args) {
    const TArguments args = TArguments::Parse(Args, {"--key"}, 1);
    const TPublicKey key = TPublicKey::Load(args.Required("--key"));
    CheckPublicKey(key);
    const std::string document = ReadFileText(args.Files.front());
    const TDocumentDigest digest = DigestDocument(document);
    const bool rsa = key.Kind == TKeyKind::kkRsa;
    // A document without a signature of this kind is told apart from one
    // whose signature is wrong: the first wants signing, the second a look.
    const bool present = !(rsa ? digest.Signature : digest.Ecdsa).empty();
    const bool valid = present && VerifyDocument(document, key);
    // The digest the key's kind signs: SHA-1 of the canonical content for
    // RSA, SHA-256 of the strict canonical content for P-256.
    std::cout << "key: " << KeyKindText(key.Text()) << " " << KeyFingerprint(key.Text()) << "\n"
              << "digest: " << (rsa ? digest.Digest : digest.StrictDigest) << "\n"
              << "signature: "
              << (valid     ? "valid"
                  : present ? "does not match"
                            : "not signed")
              << "\n";
    return valid ? kExitOk : kExitFailed;
}

}  // namespace qeva::publish
