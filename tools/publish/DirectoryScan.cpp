/*
 * Walks a directory and lists the files to publish with their names, sizes and execute bits,
 * sorted by name. ScanDirectory skips excluded entries and chunk indexes, accepts a link only when
 * it leads to a regular file inside the directory, and puts the remaining names through CheckName.
 * An unfit entry raises TRefusal instead of being left out, so the publisher never gets a list
 * that silently lacks it. Hashes are not computed here.
 */
#include "DirectoryScan.h"

#include <algorithm>
#include <filesystem>

#include "ChunkIndexFiles.h"
#include "Glob.h"
#include "WindowsNames.h"
#include "util/OwnFiles.h"
#include "util/Paths.h"
#include "util/Text.h"

namespace qeva::publish {

namespace {

namespace fs = std::filesystem;

// Octal 0111: these values match the POSIX mode bits, so ModeText can combine them with 0644
// directly.
constexpr auto kExecuteBits =
    fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

bool IsBelow(const fs::path& Path, const fs::path& Root) {
    // Compares whole path components, not text: /srv/app2 is not below /srv/app. Both paths must
    // be canonical, or ".." and links would spoil the result.
    const auto [rootEnd, pathAt] =
        std::mismatch(Root.begin(), Root.end(), Path.begin(), Path.end());
    return rootEnd == Root.end();
}

void CheckName(const std::string& Name, const std::string& App, bool ForWindows) {
    // Does not return: it throws, so the first rule broken is the one reported.
    const auto refuse = [&Name](const std::string& Why) {
        throw TRefusal("refused: \"" + Name + "\" " + Why);
    };
    if (!IsPublishableText(Name)) {
        refuse("is not valid UTF-8 or holds a control character");
    }
    // The launcher reads "\" as a separator and ":" as a drive or stream.
    if (Name.find('\\') != std::string::npos) {
        refuse("holds a backslash, which the launcher reads as a directory separator");
    }
    if (!IsSafeMemberName(Name)) {
        refuse("would reach outside the destination directory");
    }
    if (!App.empty() && IsLauncherOwnFile(Name, App)) {
        refuse("is one of the launcher's own files in the destination (.lock, " +
               LaunchScriptName(App) + ", " + OutputFileName(App) + ", " + UpdateDirName() + "/)");
    }
    if (ForWindows) {
        if (const std::string problem = WindowsNameProblem(Name, App); !problem.empty()) {
            refuse(problem);
        }
    }
}

}  // namespace

bool IsPublishableText(const std::string& Text) {
    // Comes first because the searches at the end rely on it: in valid UTF-8 those three bytes can
    // only be one whole character.
    if (!IsValidUtf8(Text)) {
        return false;
    }
    for (const char c : Text) {
        // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20,
        // refusing every non-ASCII name.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
    }
    // U+FFFE and U+FFFF: no XML document may hold them, not even as a
    // character reference.
    return Text.find("\xEF\xBF\xBE") == std::string::npos &&
           Text.find("\xEF\xBF\xBF") == std::string::npos;
}

std::vector<TScannedFile> ScanDirectory(const std::string& Directory,
                                        const std::vector<std::string>& Excludes,
                                        const std::string& App, bool ForWindows) {
    const fs::path root = fs::u8path(Directory);
    std::error_code error;
    if (!fs::is_directory(root, error)) {
        throw TRefusal(Directory + " is not a directory");
    }
    // The directory may itself be reached through a link; link targets are resolved, so they need
    // the resolved root to compare with.
    const fs::path realRoot = fs::canonical(root);
    std::vector<TScannedFile> files;
    // A directory that cannot be read raises fs::filesystem_error, naming it.
    for (fs::recursive_directory_iterator walk(root, fs::directory_options::none), end; walk != end;
         ++walk) {
        const fs::path& path = walk->path();
        const std::string name = path.lexically_relative(root).generic_string();
        // Looks at the entry itself, so a link to a directory shows up as a link and not as a
        // directory.
        const fs::file_status status = walk->symlink_status();
        if (MatchesAnyGlob(Excludes, name)) {
            if (fs::is_directory(status)) {
                // Skips the whole subtree, so nothing below an excluded directory is checked or
                // can cause a refusal.
                walk.disable_recursion_pending();
            }
            continue;
        }
        // The walk still enters it; only its files are listed, so an empty directory leaves no
        // trace.
        if (fs::is_directory(status)) {
            continue;
        }
        // Written by an earlier run beside the files they index.
        if (IsChunkIndexName(name)) {
            continue;
        }
        fs::path target = path;
        if (fs::is_symlink(status)) {
            target = fs::canonical(path, error);
            if (error) {
                throw TRefusal("refused: \"" + name + "\" is a link that leads nowhere");
            }
            if (!IsBelow(target, realRoot)) {
                throw TRefusal("refused: \"" + name + "\" is a link to " + target.string() +
                               ", outside " + Directory);
            }
            // The walk does not follow directory links, so the files behind one would go missing
            // without a word.
            if (fs::is_directory(target)) {
                throw TRefusal("refused: \"" + name +
                               "\" is a link to a directory; copy it, or leave it out with "
                               "--exclude");
            }
        }
        const fs::file_status targetStatus = fs::status(target, error);
        if (error || !fs::is_regular_file(targetStatus)) {
            throw TRefusal("refused: \"" + name + "\" is not a regular file");
        }
        CheckName(name, App, ForWindows);
        TScannedFile file;
        file.Name = name;
        // Keeps the link's own path, while size and execute bits come from the file it leads to.
        file.Path = path.string();
        file.Size = static_cast<std::int64_t>(fs::file_size(target));
        file.ExecuteBits = static_cast<unsigned>(targetStatus.permissions() & kExecuteBits);
        files.push_back(std::move(file));
    }
    // The walk's order is unspecified; sorting gives the same files the same order on each run.
    std::sort(files.begin(), files.end(),
              [](const TScannedFile& A, const TScannedFile& B) { return A.Name < B.Name; });
    return files;
}

}  // namespace qeva::publish
