#include "app/Program.h"

#include <exception>
#include <memory>
#include <string>

#include "app/Console.h"
#include "app/ConsoleView.h"
#include "app/MainForm.h"
#include "app/Manager.h"
#include "app/Usage.h"
#include "app/WindowRun.h"
#include "core/Logger.h"
#include "core/MainLoop.h"
#include "descriptor/KeyFingerprint.h"
#include "desktop/SchemeRegistration.h"
#include "launch/Launcher.h"
#include "util/Locations.h"

namespace qeva {

namespace {

// A command line that makes no sense: the usage is shown instead.
constexpr int kUsageExitCode = 2;

int RunConsoleWindow(const std::string& Location,
                     const std::vector<std::string>& LauncherArguments) {
    ConsoleView view;
    TMainForm form(view, LauncherArguments);
    view.Attach(form);
    // Ctrl+C does what the Cancel button does.
    auto interrupts = InterruptWatcher::Install([&form] { form.CancelButtonClick(); });
    form.StartRun(Location);
    RunMessageLoop();
    return form.State() == rsDone ? 0 : 1;
}

int RunWindowOrConsole(const std::string& Location,
                       const std::vector<std::string>& LauncherArguments) {
    if (const auto exitCode = RunInWindow(Location, LauncherArguments)) {
        return *exitCode;
    }
    return RunConsoleWindow(Location, LauncherArguments);
}

}  // namespace

TProgramHooks DefaultProgramHooks() {
    return TProgramHooks{RegisterScheme,   RunWindowOrConsole,
                         RunConsoleWindow, RegisterSchemeForUser,
                         UnregisterScheme, [](const std::string& Text) { ShowUserText(Text); }};
}

int RunProgram(std::vector<std::string> Args, const TProgramHooks& Hooks) {
    InitProcessValues();
    bool console = false;
    if (!Args.empty() && Args.front() == "--console") {
        Args.erase(Args.begin());
        console = true;
    }
    // Exact, case-sensitive words, like the switches below; anything else
    // keeps its meaning as a location.
    if (!Args.empty() &&
        (Args.front() == "--help" || Args.front() == "-h" || Args.front() == "/?")) {
        Hooks.ShowText(UsageText());
        return 0;
    }
    if (!Args.empty() && Args.front() == "--version") {
        Hooks.ShowText(VersionText() + "\n" + TrustedKeyLines(BuiltInPublicKeys()));
        return 0;
    }
    // "--console" asks for a run in the terminal: without a location it is a
    // mistake, never a registration (which would ask for elevation).
    if (console && Args.empty()) {
        Hooks.ShowText(UsageText());
        return kUsageExitCode;
    }
    // The switches are exact and case-sensitive; no window, exit code 0.
    const std::function<void()>* registration = nullptr;
    if (Args.empty() || Args.front() == "/REGSERVER") {
        registration = &Hooks.RegisterScheme;
    } else if (Args.front() == "/REGUSER") {
        registration = &Hooks.RegisterSchemeForUser;
    } else if (Args.front() == "/UNREGSERVER") {
        registration = &Hooks.UnregisterScheme;
    }
    if (registration != nullptr) {
        int exitCode = 0;
        try {
            (*registration)();
        } catch (const std::exception& Error) {
            // A refused registry or file write is a failed run, not a crash.
            Log.Add(std::string("ERROR: ") +
                    (registration == &Hooks.UnregisterScheme ? "Unregistration" : "Registration") +
                    " failed: " + Error.what());
            exitCode = 1;
        }
        // In a terminal (Linux) the lines are the only answer.
        for (const auto& line : Log.Lines()) {
            WriteStderr(line + "\n");
        }
        return exitCode;
    }
    const std::vector<std::string> launcherArguments(Args.begin() + 1, Args.end());
    int exitCode = 0;
    const auto& run = console && Hooks.RunConsole ? Hooks.RunConsole : Hooks.RunWindow;
    TManager manager(
        [&](const std::string& Location) { exitCode = run(Location, launcherArguments); });
    manager.Run(Args);
    if (manager.TerminateRequested()) {
        // No window shows these lines; in a terminal they are the only answer.
        for (const auto& line : Log.Lines()) {
            WriteStderr(line + "\n");
        }
    }
    return exitCode;
}

}  // namespace qeva
