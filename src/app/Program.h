#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qeva {

// The program's main body, with the two outside effects replaceable for
// tests: scheme registration, and one launch run in a window.
struct TProgramHooks {
    // "/REGSERVER" or no argument.
    std::function<void()> RegisterScheme;
    // Opens the window for an accepted location, runs the message loop until
    // it closes, and returns the exit code. LauncherArguments: the program's
    // arguments after the location, for the application.
    std::function<int(const std::string& Location,
                      const std::vector<std::string>& LauncherArguments)>
        RunWindow;
    // The same in the terminal view, for "--console"; RunWindow when unset.
    std::function<int(const std::string& Location,
                      const std::vector<std::string>& LauncherArguments)>
        RunConsole;
    // "/REGUSER" and "/UNREGSERVER".
    std::function<void()> RegisterSchemeForUser;
    std::function<void()> UnregisterScheme;
    // Shows the usage or the version text.
    std::function<void(const std::string& Text)> ShowText;
};

TProgramHooks DefaultProgramHooks();

// Args are the program's arguments after its own path. A leading "--console"
// is our own switch (the terminal view instead of the window) and is not an
// argument of the run.
int RunProgram(std::vector<std::string> Args, const TProgramHooks& Hooks);

}  // namespace qeva
