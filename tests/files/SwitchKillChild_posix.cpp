#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "SwitchKillChild.h"

namespace qeva::test {

std::vector<std::string> SwitchChildArguments(int Argc, char** Argv) {
    return std::vector<std::string>(Argv + 1, Argv + Argc);
}

void KillOwnProcess() {
    // SIGKILL cannot be caught: no handler of the sanitizers runs either.
    ::kill(::getpid(), SIGKILL);
    std::abort();
}

int KilledExitCode() {
    return -SIGKILL;
}

}  // namespace qeva::test
