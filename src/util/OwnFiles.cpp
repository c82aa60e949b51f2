/*
 * Names the files a launcher keeps for itself in a destination directory and decides whether a
 * given name would collide with one of them. The name builders hold each spelling once, and the
 * checks compare against what they return. Both sides of a comparison go through StoredName, so
 * names match as the file system would match them.
 */
#include "util/OwnFiles.h"

#include <vector>

#include "util/Paths.h"
#include "util/Platform.h"
#include "util/Text.h"

namespace qeva {

namespace {

bool OnWindows() {
    return platform::NativeSeparator() == '\\';
}

// The name as the file system will store it.
std::string StoredName(std::string_view Component) {
    std::string name(Component);
    if (OnWindows()) {
        // "App.LOG. " becomes "app.log" here, so a plain string comparison finds it.
        while (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
            name.pop_back();
        }
        name = AsciiLower(name);
    }
    return name;
}

}  // namespace

std::string LockFileName() {
    return ".lock";
}

std::string LaunchScriptName(std::string_view App) {
    return std::string(App) + (OnWindows() ? ".bat" : ".sh");
}

std::string OutputFileName(std::string_view App) {
    return std::string(App) + ".log";
}

std::string UpdateDirName() {
    return ".qeva-update";
}

std::string UpdateDirEntry(const std::string& Destination, std::string_view Name) {
    return ToNativeSeparators(JoinPath(JoinPath(Destination, UpdateDirName()), Name));
}

std::string VerifyFirstMarkName() {
    return "verify-first";
}

// The first component that names something decides: "./.qeva-update/x" is inside, "a/.qeva-update"
// is not, and the directory's own name counts as inside.
bool IsInUpdateDir(std::string_view Name) {
    for (std::string_view part : PathComponents(Name)) {
        const std::string component = StoredName(part);
        if (!component.empty() && component != ".") {
            return component == StoredName(UpdateDirName());
        }
    }
    return false;
}

bool IsLauncherOwnFile(std::string_view Name, std::string_view App) {
    // The components that name something: "." and empty ones do not.
    std::vector<std::string> components;
    for (std::string_view part : PathComponents(Name)) {
        std::string component = StoredName(part);
        if (!component.empty() && component != ".") {
            components.push_back(std::move(component));
        }
    }
    if (IsInUpdateDir(Name)) {
        return true;
    }
    // The remaining files lie in the top directory, so "sub/.lock" belongs to the application, and
    // a name left without components matches nothing.
    if (components.size() != 1) {
        return false;
    }
    const std::string& name = components.front();
    return name == StoredName(LockFileName()) || name == StoredName(LaunchScriptName(App)) ||
           name == StoredName(OutputFileName(App));
}

bool IsUsableAppName(std::string_view App) {
    bool onlyDotsAndBlanks = true;
    for (char c : App) {
        if (IsPathSeparator(c) || c == ':') {
            return false;
        }
        if (c != '.' && c != ' ') {
            onlyDotsAndBlanks = false;
        }
    }
    return !App.empty() && !onlyDotsAndBlanks && !NamesDevice(App);
}

}  // namespace qeva
