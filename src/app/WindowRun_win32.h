#pragma once

// Windows builds only: the parts of a launch in the Win32 window that tests
// replace.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Win32View.h"

namespace qeva {

struct TWin32WindowHooks {
    // Creates the window; raises an error with the system's reason when it
    // cannot.
    std::function<std::unique_ptr<Win32View>()> CreateView;
    // Says what went wrong where the user sees it: a program of the GUI
    // subsystem may have no console at all.
    std::function<void(const std::string& Text)> ShowError;
    // The system event log.
    std::function<void(const std::string& Text, bool IsError)> WriteEventLog;
};

// The window, a message box and the event log.
TWin32WindowHooks DefaultWin32WindowHooks();

// RunInWindow with the hooks given. A window that cannot be created fails
// the run where the user sees it, a message box with the reason, and as an
// error entry; there is no terminal to fall back to in a program without a
// console, and a run going on unseen could not be cancelled.
std::optional<int> RunInWin32Window(const std::string& Location,
                                    const std::vector<std::string>& LauncherArguments,
                                    const TWin32WindowHooks& Hooks);

}  // namespace qeva
