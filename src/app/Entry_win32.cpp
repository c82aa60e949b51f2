#include <windows.h>
// windows.h first: shellapi.h relies on its types.
#include <shellapi.h>

#include <memory>
#include <string>
#include <vector>

#include "app/Program.h"
#include "util/WideText.h"

// The arguments come from the wide command line so that non-ASCII paths and
// links survive.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    int count = 0;
    std::unique_ptr<LPWSTR, decltype(&LocalFree)> wide(
        CommandLineToArgvW(GetCommandLineW(), &count), &LocalFree);
    std::vector<std::string> args;
    for (int i = 1; wide && i < count; ++i) {
        args.push_back(qeva::Narrow(wide.get()[i]));
    }
    return qeva::RunProgram(std::move(args), qeva::DefaultProgramHooks());
}
