#pragma once

#include <cstdint>

#include "desktop/TaskbarState.h"

namespace qeva {

// Progress on the window's taskbar button (the dock on Linux desktops). One
// session lives on the main thread for the program's run, after the
// platform's COM or bus set-up; without one, or where the system offers no
// such progress, both operations do nothing. Main thread only.
class TTaskbarSession {
  public:
    TTaskbarSession();
    ~TTaskbarSession();
    TTaskbarSession(const TTaskbarSession&) = delete;
    TTaskbarSession& operator=(const TTaskbarSession&) = delete;
};

// The window whose button shows the progress (an HWND on Windows; unused
// elsewhere). Null detaches it.
void SetTaskbarWindow(void* NativeWindow);

void SetTaskbarState(TTaskbarState State);
void SetTaskbarValue(std::int64_t Completed, std::int64_t Total);

}  // namespace qeva
