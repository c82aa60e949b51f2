/*
 * Answers the questions about this process, and starts copies of it, through the /proc/self links,
 * so neither the program's path nor a table of open files is needed.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "LaunchChild.h"

namespace qeva::test {

std::vector<std::string> ChildArguments(int Argc, char** Argv) {
    return std::vector<std::string>(Argv + 1, Argv + Argc);
}

std::string HandlePath(unsigned long long Value) {
    char path[4096];
    std::string link = "/proc/self/fd/" + std::to_string(Value);
    ssize_t length = ::readlink(link.c_str(), path, sizeof path);
    // readlink adds no terminating null, so the length bounds the string; -1, as for a descriptor
    // that is not open, gives an empty one.
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

void UseBinaryOutput() {}

unsigned long long OwnProcessId() {
    return static_cast<unsigned long long>(::getpid());
}

void StartCopy(const std::vector<std::string>& Arguments, TCopyStart How) {
    std::vector<std::string> args{"/proc/self/exe"};
    args.insert(args.end(), Arguments.begin(), Arguments.end());
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    // posix_spawn finds the end of the list by this null. The pointers lead into args, which must
    // not change from here on.
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (How.NewSession) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    }
    pid_t pid = 0;
    const int error =
        ::posix_spawn(&pid, "/proc/self/exe", nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    // The process id is valid only after a successful start; a wait interrupted by a signal is
    // begun again.
    if (error == 0 && How.Wait) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace qeva::test
