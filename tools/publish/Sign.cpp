// sign --key PRIVATE FILE: sets the descriptor's signature in place.
#include <iostream>
#include <stdexcept>

#include "Commands.h"
#include "FileText.h"
#include "Signer.h"

namespace qeva::publish {

int RunSign(const std::vector<std::string>& Args) {
    const TArguments args = TArguments::Parse(Args, {"--key"}, 1);
    const TPrivateKey key = TPrivateKey::Load(args.Required("--key"));
    if (key.Bits() != kKeyBits) {
        throw std::runtime_error("the key has " + std::to_string(key.Bits()) +
                                 " bits; the launcher needs " + std::to_string(kKeyBits));
    }
    const std::string& path = args.Files.front();
    const std::string document = ReadFileText(path);
    ReplaceFileText(path, SignDocument(document, key));
    std::cout << "signed " << path << " (digest " << DocumentDigest(document) << ")\n";
    return kExitOk;
}

}  // namespace qeva::publish
