#include "desktop/Taskbar.h"

namespace qeva {

// No backend yet: progress shows in the window only.
TTaskbarSession::TTaskbarSession() = default;
TTaskbarSession::~TTaskbarSession() = default;

void SetTaskbarWindow(void*) {}
void SetTaskbarState(TTaskbarState) {}
void SetTaskbarValue(std::int64_t, std::int64_t) {}

}  // namespace qeva
