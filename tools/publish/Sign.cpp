// sign --key PRIVATE... FILE: sets the descriptor's signatures in place, one
// per key, each by its kind.
#include <iostream>
#include <stdexcept>

#include "Commands.h"
#include "FileText.h"
#include "Signer.h"
#include "descriptor/Descriptor.h"

namespace qeva::publish {

int RunSign(const std::vector<std::string>& Args) {
    const TArguments args = TArguments::Parse(Args, TOptionSpec{{}, {"--key"}, {}}, 1);
    const std::vector<std::string> paths = args.List("--key");
    if (paths.empty()) {
        throw TUsageError("--key is required");
    }
    const std::vector<TPrivateKey> keys = LoadSigningKeys(paths);
    const std::string& path = args.Files.front();
    const std::string document = ReadFileText(path);
    ReplaceFileText(path, SignDocument(document, keys));
    const TDocumentDigest digest = DigestDocument(document);
    std::cout << "signed " << path << " (digest " << digest.Digest << ", strict digest "
              << digest.StrictDigest << ")\n";
    return kExitOk;
}

}  // namespace qeva::publish
