#include "app/Program.h"

#include <memory>

#include "app/Console.h"
#include "app/ConsoleView.h"
#include "app/MainForm.h"
#include "app/Manager.h"
#include "core/Logger.h"
#include "core/MainLoop.h"
#include "desktop/SchemeRegistration.h"
#include "launch/Launcher.h"
#include "util/Locations.h"

namespace qeva {

namespace {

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

}  // namespace

TProgramHooks DefaultProgramHooks() {
    return TProgramHooks{RegisterScheme, RunConsoleWindow};
}

int RunProgram(std::vector<std::string> Args, const TProgramHooks& Hooks) {
    InitProcessValues();
    if (!Args.empty() && Args.front() == "--console") {
        Args.erase(Args.begin());
    }
    if (Args.empty() || Args.front() == "/REGSERVER") {
        Hooks.RegisterScheme();
        return 0;
    }
    const std::vector<std::string> launcherArguments(Args.begin() + 1, Args.end());
    int exitCode = 0;
    TManager manager([&](const std::string& location) {
        exitCode = Hooks.RunWindow(location, launcherArguments);
    });
    manager.Run(Args);
    if (manager.TerminateRequested) {
        // No window shows these lines; in a terminal they are the only answer.
        for (const auto& line : Log.Lines()) {
            WriteStderr(line + "\n");
        }
    }
    return exitCode;
}

}  // namespace qeva
