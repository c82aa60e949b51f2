#pragma once

// Windows builds only: the shell interface behind the taskbar progress, for
// the session and for tests that put a recording list in its place.
#include <windows.h>
// windows.h first: shobjidl.h relies on its types.
#include <shobjidl.h>

namespace qeva {

// Whether a system of this version has the taskbar progress interface:
// 6.1 (Windows 7) and every later version.
bool HasTaskbarProgress(unsigned long Major, unsigned long Minor);

// A taskbar session around a list of the caller's instead of the shell's
// object: the list is initialised (HrInit), receives the progress calls and
// is released with the session. One session at a time; main thread only.
class TTaskbarListSession {
  public:
    // Takes over the caller's reference; a null list leaves the progress off.
    explicit TTaskbarListSession(ITaskbarList3* List);
    ~TTaskbarListSession();
    TTaskbarListSession(const TTaskbarListSession&) = delete;
    TTaskbarListSession& operator=(const TTaskbarListSession&) = delete;
};

}  // namespace qeva
