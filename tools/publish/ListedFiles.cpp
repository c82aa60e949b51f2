/*
 * Ties a descriptor's list to the publisher's directory: the document is read under a size cap, a
 * listed name is judged against the descriptor's platform and app, and the name is then resolved
 * to a regular file below the root.
 */
#include "ListedFiles.h"

#include <algorithm>

#include "FileText.h"
#include "WindowsNames.h"
#include "util/OwnFiles.h"
#include "util/Paths.h"

namespace qeva::publish {

namespace fs = std::filesystem;

std::string ReadDescriptorFile(const std::string& Path) {
    std::error_code error;
    // On failure file_size returns the largest uintmax_t, which would pass for a huge file;
    // testing error afterwards leaves that case to ReadFileText.
    if (fs::file_size(fs::u8path(Path), error) > kMaxDescriptorSize && !error) {
        throw TRefusal("refused: " + Path + " is larger than the launcher loads");
    }
    return ReadFileText(Path);
}

bool IsRefusedListedName(const std::string& Name, const TDescriptorContent& Descriptor) {
    return !IsSafeMemberName(Name) || IsLauncherOwnFile(Name, Descriptor.App) ||
           (IsWindowsPlatform(Descriptor.Platform) &&
            !WindowsNameProblem(Name, Descriptor.App).empty());
}

std::optional<TScannedFile> FindListed(const fs::path& Root, const fs::path& RealRoot,
                                       const std::string& Name, std::string& Problem) {
    const fs::path path = Root / fs::u8path(Name);
    std::error_code error;
    const fs::path real = fs::canonical(path, error);
    if (error || !fs::is_regular_file(real, error)) {
        Problem = "is listed but is no file in " + Root.string();
        return std::nullopt;
    }
    // Compared by whole components: with RealRoot /srv/app, /srv/app/lib/a is inside but
    // /srv/app2/a is not.
    const auto [rootEnd, at] =
        std::mismatch(RealRoot.begin(), RealRoot.end(), real.begin(), real.end());
    if (rootEnd != RealRoot.end()) {
        Problem = "leads outside " + Root.string();
        return std::nullopt;
    }
    TScannedFile file;
    file.Name = Name;
    file.Path = path.string();
    file.Size = static_cast<std::int64_t>(fs::file_size(real));
    return file;
}

}  // namespace qeva::publish
