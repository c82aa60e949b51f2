// pack --descriptor FILE --dir DIR -o FILE.qeva-package: a package of a
// signed descriptor and the files it lists, taken from DIR.
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>

#include "Commands.h"
#include "DirectoryScan.h"
#include "ListedFiles.h"
#include "PackageWriter.h"
#include "ParallelHash.h"
#include "descriptor/Descriptor.h"
#include "files/Package.h"
#include "util/Paths.h"

namespace qeva::publish {

const char* const kPackUsage =
    "usage: qeva-publish pack --descriptor FILE --dir DIR -o FILE.qeva-package\n"
    "  A package of the signed descriptor (by either key kind or both) and the files it\n"
    "  lists, taken from DIR and checked against their listed sizes and digests.\n";

namespace fs = std::filesystem;

// The archive is written only after every check has passed: names and presence file by file, then
// sizes and digests. The vector files gets one entry per entry of descriptor.Files, in the same
// order, and the comparison by index further down depends on that.
int RunPack(const std::vector<std::string>& Args) {
    const TArguments args = TArguments::Parse(Args, {"--descriptor", "--dir", "-o"}, 0);
    const std::string output = args.Required("-o");
    const std::string& descriptorPath = args.Required("--descriptor");
    const std::string document = ReadDescriptorFile(descriptorPath);
    const fs::path root = fs::u8path(args.Required("--dir"));

    // The launcher's own reading of the document.
    const TDescriptorContent descriptor = ParseDescriptorContent(document);
    // Either kind's signature will do: which one a launcher checks is a
    // matter of the keys it was built with.
    if (descriptor.Signature.empty() && descriptor.Ecdsa.empty()) {
        throw TRefusal("refused: the descriptor is not signed (make it with --key, or use sign)");
    }
    // Only a nonce without an Origin is refused; a descriptor that has both goes on.
    if (!descriptor.Nonce.empty() && descriptor.Origin.empty()) {
        throw TRefusal(
            "refused: the descriptor carries a nonce, which a package's descriptor never "
            "matches");
    }
    std::error_code error;
    // Tested before canonical, which throws its own filesystem error for a path that does not
    // exist.
    if (!fs::is_directory(root, error)) {
        throw TRefusal(root.string() + " is not a directory");
    }
    const fs::path realRoot = fs::canonical(root);

    std::vector<TScannedFile> files;
    std::set<std::string> names;
    for (const auto& entry : descriptor.Files) {
        const std::string name = ToForwardSlashes(entry->Name);
        if (IsRefusedListedName(name, descriptor)) {
            throw TRefusal("refused: the descriptor lists \"" + name +
                           "\", which the launcher refuses");
        }
        // WritePackage adds the descriptor under kDescriptorMember itself, so a listed file of
        // that name would be a second member. For the rest, insert reports false when the name,
        // after the slash conversion, is already in the set.
        if (name == TPackage::kDescriptorMember || !names.insert(name).second) {
            throw TRefusal("refused: the descriptor lists \"" + name + "\" twice");
        }
        std::string problem;
        std::optional<TScannedFile> file = FindListed(root, realRoot, name, problem);
        if (!file) {
            throw TRefusal("refused: \"" + name + "\" " + problem);
        }
        files.push_back(std::move(*file));
    }
    // Without a threshold no chunk index is made. HashFiles leaves the vector's order alone, so
    // files[i] still belongs to descriptor.Files[i].
    HashFiles(files);
    std::vector<TPackageMember> members;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const TFileEntry& entry = *descriptor.Files[i];
        // Size and SHA-1 must match for each file; SHA-256 counts only when the descriptor lists
        // one.
        if (files[i].Size != entry.Size || files[i].Sha1 != entry.Sha1 ||
            (!entry.Sha256.empty() && files[i].Sha256 != entry.Sha256)) {
            throw TRefusal("refused: \"" + files[i].Name + "\" in " + root.string() +
                           " is not the file the descriptor lists (size " +
                           std::to_string(files[i].Size) + ", sha1 " + files[i].Sha1 + ")");
        }
        // A non-empty UnpackJreIf sets Store, so that member is not compressed.
        members.push_back({files[i].Name, files[i].Path, !entry.UnpackJreIf.empty()});
    }
    // The document goes in as it was read, not rebuilt from the parsed descriptor, because the
    // signature was made for that content.
    WritePackage(output, document, members);
    std::cerr << "wrote " << output << ": the descriptor and " << members.size() << " files\n";
    return kExitOk;
}

}  // namespace qeva::publish
