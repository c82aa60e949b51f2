// pack --descriptor FILE --dir DIR -o FILE.qeva-package: a package of a
// signed descriptor and the files it lists, taken from DIR.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>

#include "Commands.h"
#include "DirectoryScan.h"
#include "FileText.h"
#include "PackageWriter.h"
#include "ParallelHash.h"
#include "WindowsNames.h"
#include "descriptor/Descriptor.h"
#include "files/Package.h"
#include "util/OwnFiles.h"
#include "util/Paths.h"

namespace qeva::publish {

const char* const kPackUsage =
    "usage: qeva-publish pack --descriptor FILE --dir DIR -o FILE.qeva-package\n"
    "  A package of the signed descriptor (by either key kind or both) and the files it\n"
    "  lists, taken from DIR and checked against their listed sizes and digests.\n";

namespace {

namespace fs = std::filesystem;

// The file that the descriptor lists as Name, inside Root.
TScannedFile FindListed(const fs::path& Root, const fs::path& RealRoot, const std::string& Name) {
    const fs::path path = Root / fs::u8path(Name);
    std::error_code error;
    const fs::path real = fs::canonical(path, error);
    if (error || !fs::is_regular_file(real, error)) {
        throw TRefusal("refused: \"" + Name + "\" is listed but is no file in " + Root.string());
    }
    const auto [rootEnd, at] =
        std::mismatch(RealRoot.begin(), RealRoot.end(), real.begin(), real.end());
    if (rootEnd != RealRoot.end()) {
        throw TRefusal("refused: \"" + Name + "\" leads outside " + Root.string());
    }
    TScannedFile file;
    file.Name = Name;
    file.Path = path.string();
    file.Size = static_cast<std::int64_t>(fs::file_size(real));
    return file;
}

}  // namespace

int RunPack(const std::vector<std::string>& Args) {
    const TArguments args = TArguments::Parse(Args, {"--descriptor", "--dir", "-o"}, 0);
    const std::string output = args.Required("-o");
    const std::string& descriptorPath = args.Required("--descriptor");
    std::error_code error;
    if (fs::file_size(fs::u8path(descriptorPath), error) > kMaxDescriptorSize && !error) {
        throw TRefusal("refused: " + descriptorPath + " is larger than the launcher loads");
    }
    const std::string document = ReadFileText(descriptorPath);
    const fs::path root = fs::u8path(args.Required("--dir"));

    // The launcher's own reading of the document.
    const TDescriptorContent descriptor = ParseDescriptorContent(document);
    // Either kind's signature will do: which one a launcher checks is a
    // matter of the keys it was built with.
    if (descriptor.Signature.empty() && descriptor.Ecdsa.empty()) {
        throw TRefusal("refused: the descriptor is not signed (make it with --key, or use sign)");
    }
    if (!descriptor.Nonce.empty() && descriptor.Origin.empty()) {
        throw TRefusal(
            "refused: the descriptor carries a nonce, which a package's descriptor never "
            "matches");
    }
    if (!fs::is_directory(root, error)) {
        throw TRefusal(root.string() + " is not a directory");
    }
    const fs::path realRoot = fs::canonical(root);

    std::vector<TScannedFile> files;
    std::set<std::string> names;
    for (const auto& entry : descriptor.Files) {
        const std::string name = ToForwardSlashes(entry->Name);
        if (!IsSafeMemberName(name) || IsLauncherOwnFile(name, descriptor.App) ||
            (IsWindowsPlatform(descriptor.Platform) &&
             !WindowsNameProblem(name, descriptor.App).empty())) {
            throw TRefusal("refused: the descriptor lists \"" + name +
                           "\", which the launcher refuses");
        }
        if (name == TPackage::kDescriptorMember || !names.insert(name).second) {
            throw TRefusal("refused: the descriptor lists \"" + name + "\" twice");
        }
        files.push_back(FindListed(root, realRoot, name));
    }
    HashFiles(files);
    std::vector<TPackageMember> members;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const TFileEntry& entry = *descriptor.Files[i];
        if (files[i].Size != entry.Size || files[i].Sha1 != entry.Sha1 ||
            (!entry.Sha256.empty() && files[i].Sha256 != entry.Sha256)) {
            throw TRefusal("refused: \"" + files[i].Name + "\" in " + root.string() +
                           " is not the file the descriptor lists (size " +
                           std::to_string(files[i].Size) + ", sha1 " + files[i].Sha1 + ")");
        }
        members.push_back({files[i].Name, files[i].Path, !entry.UnpackJreIf.empty()});
    }
    WritePackage(output, document, members);
    std::cerr << "wrote " << output << ": the descriptor and " << members.size() << " files\n";
    return kExitOk;
}

}  // namespace qeva::publish
