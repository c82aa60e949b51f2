#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qeva {

// Runs one launch in the platform's window: creates the view and the
// controller, starts the run and runs the message loop until the window
// closes. Returns the exit code, or nothing when no window can be shown here
// (no display, no toolkit), so that the caller falls back to the terminal.
// Windows has no such fallback: a program without a console fails there,
// where the user sees it.
std::optional<int> RunInWindow(const std::string& Location,
                               const std::vector<std::string>& LauncherArguments);

}  // namespace qeva
