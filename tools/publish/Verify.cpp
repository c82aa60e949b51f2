// verify --key PUBLIC FILE: the launcher's check against a given key.
#include <iostream>
#include <stdexcept>

#include "Commands.h"
#include "FileText.h"
#include "Signer.h"
#include "descriptor/Descriptor.h"
#include "descriptor/Signature.h"

namespace qeva::publish {

int RunVerify(const std::vector<std::string>& Args) {
    const TArguments args = TArguments::Parse(Args, {"--key"}, 1);
    const TPublicKey key = TPublicKey::Load(args.Required("--key"));
    if (key.Bits() != kKeyBits) {
        throw std::runtime_error("the key has " + std::to_string(key.Bits()) +
                                 " bits; the launcher needs " + std::to_string(kKeyBits));
    }
    const TDocumentDigest document = DigestDocument(ReadFileText(args.Files.front()));
    const bool valid =
        VerifySignatureWith(document.Digest, document.Signature, key.Exponent, key.Modulus);
    std::cout << "digest: " << document.Digest << "\n"
              << "signature: " << (valid ? "valid" : "does not match") << "\n";
    return valid ? kExitOk : kExitFailed;
}

}  // namespace qeva::publish
