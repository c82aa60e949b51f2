#include <spawn.h>
#include <unistd.h>

#include "LaunchChild.h"

namespace qeva::test {

std::vector<std::string> ChildArguments(int Argc, char** Argv) {
    return std::vector<std::string>(Argv + 1, Argv + Argc);
}

std::string HandlePath(unsigned long long Value) {
    char path[4096];
    std::string link = "/proc/self/fd/" + std::to_string(Value);
    ssize_t length = ::readlink(link.c_str(), path, sizeof path);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

void UseBinaryOutput() {}

unsigned long long OwnProcessId() {
    return static_cast<unsigned long long>(::getpid());
}

void StartCopy(const std::vector<std::string>& Arguments) {
    std::vector<std::string> args{"/proc/self/exe"};
    args.insert(args.end(), Arguments.begin(), Arguments.end());
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ);
}

}  // namespace qeva::test
