/*
 * Registers or removes the current user's link handler through the XDG files, then refreshes the
 * desktop's indexes. Both directions take their directories from the environment and change the
 * files before running the index tools, which read what is on disk. An exception while changing
 * files reaches the caller and skips the indexing; a failing index tool only logs a warning.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <exception>
#include <string>

#include "core/Logger.h"
#include "desktop/SchemeRegistration.h"
#include "desktop/XdgRegistration.h"
#include "util/Errors.h"
#include "util/FileIo.h"
#include "util/Platform.h"

extern char** environ;

namespace qeva {

namespace {

TXdgDirs DirsFromEnvironment() {
    return XdgDirs(platform::GetEnvironmentText("HOME"),
                   platform::GetEnvironmentText("XDG_DATA_HOME"),
                   platform::GetEnvironmentText("XDG_CONFIG_HOME"));
}

// Runs Tool on Directory and waits for it. A tool that is not installed is
// no error: the desktop then reads the files without its index.
void RunIndexTool(const char* Tool, const std::string& Directory) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // argv takes non-const char pointers, hence the copies, which outlive the spawn.
    std::string tool = Tool;
    std::string directory = Directory;
    char* argv[] = {tool.data(), directory.data(), nullptr};
    pid_t pid = 0;
    // The error number is the return value here; errno is not consulted.
    const int error = posix_spawnp(&pid, Tool, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error == ENOENT) {
        return;
    }
    if (error != 0) {
        Log.Add(std::string(" WARNING: Cannot run ") + Tool + " (errno " + std::to_string(error) +
                ")");
        return;
    }
    int status = 0;
    // A signal can interrupt the wait. Without the retry the child would stay unreaped and status
    // would remain 0, which reads as success below.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        Log.Add(std::string(" WARNING: ") + Tool + " " + Directory + " failed");
    }
}

// After a removal the folders may not exist: nothing to index then.
void UpdateIndexes(const TXdgDirs& Dirs) {
    if (DirectoryExists(ApplicationsDir(Dirs))) {
        RunIndexTool("update-desktop-database", ApplicationsDir(Dirs));
    }
    if (DirectoryExists(MimeDir(Dirs) + "/packages")) {
        RunIndexTool("update-mime-database", MimeDir(Dirs));
    }
}

}  // namespace

void RegisterScheme() {
    const TXdgDirs dirs = DirsFromEnvironment();
    const std::string program = platform::OwnExecutablePath();
    // An empty or relative path stops here, before any file is written: the desktop entry's
    // command must not depend on a working directory.
    if (!program.starts_with('/')) {
        throw QevaError("The launcher's own path is unknown");
    }
    WriteXdgRegistration(dirs, program);
    UpdateIndexes(dirs);
    Log.Add("Registered " + program +
            " as the handler of qeva-launcher and qeva-launcher-s links in " +
            ApplicationsDir(dirs) + "/" + kDesktopEntryName);
}

void RegisterSchemeForUser() {
    RegisterScheme();
}

void UnregisterScheme() {
    const TXdgDirs dirs = DirsFromEnvironment();
    RemoveXdgRegistration(dirs);
    UpdateIndexes(dirs);
    Log.Add("Removed the handler of qeva-launcher and qeva-launcher-s links from " +
            ApplicationsDir(dirs));
}

}  // namespace qeva
