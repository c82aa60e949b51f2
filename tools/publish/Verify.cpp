// verify --key PUBLIC FILE: the launcher's check against a given key, by the
// key's kind.
#include <iostream>
#include <stdexcept>

#include "Commands.h"
#include "FileText.h"
#include "Signer.h"
#include "descriptor/Descriptor.h"

namespace qeva::publish {

int RunVerify(const std::vector<std::string>& Args) {
    const TArguments args = TArguments::Parse(Args, {"--key"}, 1);
    const TPublicKey key = TPublicKey::Load(args.Required("--key"));
    CheckPublicKey(key);
    const std::string document = ReadFileText(args.Files.front());
    const TDocumentDigest digest = DigestDocument(document);
    const bool valid = VerifyDocument(document, key);
    // The digest the key's kind signs: SHA-1 of the canonical content for
    // RSA, SHA-256 of the strict canonical content for P-256.
    std::cout << "digest: " << (key.Kind == TKeyKind::kkRsa ? digest.Digest : digest.StrictDigest)
              << "\n"
              << "signature: " << (valid ? "valid" : "does not match") << "\n";
    return valid ? kExitOk : kExitFailed;
}

}  // namespace qeva::publish
