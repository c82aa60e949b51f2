/*
 * Answers the platform questions for POSIX systems from environment variables, compile-time facts
 * and /proc, with file names taken exactly as written.
 */
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "util/Platform.h"

namespace qeva::platform {

std::string GetEnvironmentText(const char* Name) {
    const char* value = std::getenv(Name);
    return value ? std::string(value) : std::string();
}

std::string LocalAppDataRoot() {
    // The first variable with text wins and one set to nothing counts as unset, so LOCALAPPDATA
    // takes precedence over the XDG location.
    for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME"}) {
        std::string value = GetEnvironmentText(name);
        if (!value.empty()) {
            return value;
        }
    }
    std::string home = GetEnvironmentText("HOME");
    // Without HOME there is no root to give; a bare "/.local/share" would point below the system
    // root.
    return home.empty() ? std::string() : home + "/.local/share";
}

std::string TempDirectoryRoot() {
    for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
        std::string value = GetEnvironmentText(name);
        if (!value.empty()) {
            return value;
        }
    }
    return "/tmp";
}

std::string DetectPlatformToken() {
    return sizeof(void*) == 8 ? "linux64" : "linux32";
}

std::string ReadOwnFileVersion() {
    return QEVA_VERSION;
}

std::string OwnExecutablePath() {
    std::error_code error;
    // The link names the running program; passing an error code turns a failed read into an empty
    // text instead of an exception.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

char NativeSeparator() {
    return '/';
}

bool ReservesDeviceNames() {
    return false;
}

bool NamesIgnoreCase() {
    return false;
}

std::string FoldNameCase(const std::string& Name) {
    return Name;
}

}  // namespace qeva::platform
