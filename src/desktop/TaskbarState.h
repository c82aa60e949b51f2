#pragma once

namespace qeva {

// The states the window shows on its taskbar button.
enum TTaskbarState { tsNone = 0, tsIndeterminate = 1, tsNormal = 2, tsError = 3, tsPaused = 4 };

}  // namespace qeva
