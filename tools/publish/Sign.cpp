// sign --key PRIVATE... FILE: sets the descriptor's signatures in place, one
// per key, each by its kind.
#include <iostream>
#include <stdexcept>

#include "Commands.h"
#include "ExpiryCheck.h"
#include "FileText.h"
#include "Signer.h"
#include "descriptor/Descriptor.h"

namespace qeva::publish {

const char* const kSignUsage =
    "usage: qeva-publish sign --key PRIVATE.pem... [--allow-expired] FILE\n"
    "  Sets FILE's signatures in place, one per --key (P-256 or RSA, one of each kind at\n"
    "  most); every other byte stays. A descriptor whose expires time is past is refused\n"
    "  unless --allow-expired.\n";

// Loads the keys, reads the file once and works on that copy in memory; the file is written only
// in the last step before the report.
int RunSign(const std::vector<std::string>& Args) {
    const TArguments args =
        TArguments::Parse(Args, TOptionSpec{{}, {"--key"}, {"--allow-expired"}}, 1);
    const std::vector<std::string> paths = args.List("--key");
    if (paths.empty()) {
        throw TUsageError("--key is required");
    }
    const std::vector<TPrivateKey> keys = LoadSigningKeys(paths);
    const std::string& path = args.Files.front();
    const std::string document = ReadFileText(path);
    // Comes before any signing, so a refused descriptor stays untouched on disk.
    CheckExpiryBeforeSigning(ParseDescriptorContent(document).Expires, args.Has("--allow-expired"));
    // SignDocument returns before ReplaceFileText is entered, so a key that fails to sign leaves
    // the file as it was.
    ReplaceFileText(path, SignDocument(document, keys));
    // The unsigned text gives the same digests as the signed file, since the signature element is
    // outside what they cover.
    const TDocumentDigest digest = DigestDocument(document);
    std::cout << "signed " << path << " (digest " << digest.Digest << ", strict digest "
              << digest.StrictDigest << ")\n";
    return kExitOk;
}

}  // namespace qeva::publish
