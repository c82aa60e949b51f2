#include "launch/ProgramPath.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "files/ZipReader.h"
#include "launch/Process.h"
#include "util/OwnFiles.h"
#include "util/Paths.h"
#include "util/Text.h"

namespace qeva {

namespace fs = std::filesystem;

namespace {

// Unlike JoinPath, an empty directory still gives the separator: these
// paths are rooted at the destination.
std::string Below(const std::string& Directory, const std::string& Name) {
    return WithTrailingSeparator(Directory) + Name;
}

}  // namespace

std::string FindJavaProgram(const std::string& Directory) {
    // Breadth first, so a runtime's own bin directory wins over a copy
    // buried deeper in the application's files.
    std::deque<std::string> pending{Directory};
    while (!pending.empty()) {
        std::string directory = std::move(pending.front());
        pending.pop_front();
        std::error_code error;
        fs::directory_iterator it(PathFromUtf8(directory), error);
        if (error) {
            continue;
        }
        std::vector<std::string> files;
        std::vector<std::string> subdirectories;
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error) {
                break;
            }
            const fs::directory_entry& entry = *it;
            std::error_code ignored;
            if (entry.is_symlink(ignored)) {
                if (entry.is_regular_file(ignored)) {
                    files.push_back(Utf8Name(entry.path()));
                }
            } else if (entry.is_directory(ignored)) {
                subdirectories.push_back(Utf8Name(entry.path()));
            } else if (entry.is_regular_file(ignored)) {
                files.push_back(Utf8Name(entry.path()));
            }
        }
        std::sort(files.begin(), files.end());
        for (const auto& name : files) {
            if (IsJavaProgramName(name)) {
                return Below(directory, name);
            }
        }
        std::sort(subdirectories.begin(), subdirectories.end());
        for (const auto& name : subdirectories) {
            pending.push_back(Below(directory, name));
        }
    }
    return {};
}

std::string ResolveProgramPath(const std::string& Destination, const std::string& LaunchPath) {
    if (LaunchPath == "${javaExe}") {
        std::string found = FindJavaProgram(Destination);
        return found.empty() ? LaunchPath : found;
    }
    return Destination + LaunchPath;
}

std::string RepeatScriptName(const std::string& Destination, const std::string& App) {
    return Below(Destination, LaunchScriptName(App));
}

std::string OutputFilePath(const std::string& Destination, const std::string& App) {
    return Below(Destination, OutputFileName(App));
}

bool IsSafeLaunchPath(const std::string& LaunchPath) {
    if (LaunchPath == "${javaExe}") {
        return true;
    }
    std::string_view relative = LaunchPath;
    if (!relative.empty() && IsPathSeparator(relative.front())) {
        relative.remove_prefix(1);
    }
    // The path is appended to the destination as written: a second leading
    // separator would make it a network path when the destination is empty.
    if (!relative.empty() && IsPathSeparator(relative.front())) {
        return false;
    }
    return IsSafeMemberName(relative);
}

}  // namespace qeva
