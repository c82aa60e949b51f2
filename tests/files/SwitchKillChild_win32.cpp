#include <windows.h>

#include <shellapi.h>

#include <cstdlib>

#include "SwitchKillChild.h"
#include "util/WideText.h"

namespace qeva::test {

namespace {

constexpr UINT kKilledCode = 9;

}  // namespace

// The narrow argv is in the system code page; the wide command line is exact.
std::vector<std::string> SwitchChildArguments(int, char**) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i) {
        arguments.push_back(Narrow(wide[i]));
    }
    ::LocalFree(wide);
    return arguments;
}

void KillOwnProcess() {
    ::TerminateProcess(::GetCurrentProcess(), kKilledCode);
    std::abort();
}

int KilledExitCode() {
    return static_cast<int>(kKilledCode);
}

}  // namespace qeva::test
