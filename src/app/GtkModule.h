#pragma once

#include <functional>
#include <string>

#include "app/MainView.h"
#include "app/ViewEvent.h"

namespace qeva {

// The GTK window is a module of the program, loaded at run time once a
// display is known to exist, so that the terminal view, the switches and
// "--version" never map the desktop libraries. The module links none of the
// program's own code: it reaches the controller and the main thread's queue
// only through these functions, and the program reaches the window only
// through IGtkWindow.
struct TGtkHost {
    // The window's events, for the controller.
    std::function<void(TViewEvent Event)> OnEvent;
    std::function<void(const std::string& Text, bool IsError)> WriteEventLog;
    // Readable when a worker posted to the main thread's queue.
    int QueueDescriptor = -1;
    // Drains the queue; nothing escapes it.
    std::function<void()> DrainQueue;
};

class IGtkWindow {
  public:
    virtual ~IGtkWindow() = default;
    // Builds the window, hidden, and gives its view.
    virtual IMainView& Build() = 0;
    // Shows the window and runs GLib's loop until the window is gone.
    virtual void Run() = 0;
};

// The module's entries, looked up by these names. The identity must match
// the program's (kGtkModuleIdentity): a module of another build is refused.
// The opening starts GTK and returns null when it cannot open the display;
// the caller owns the window and the host outlives it.
using TGtkModuleIdentity = const char* (*)();
using TOpenGtkWindow = IGtkWindow* (*)(const TGtkHost* Host);
inline constexpr const char* kGtkModuleIdentitySymbol = "QevaGtkModuleIdentity";
inline constexpr const char* kOpenGtkWindowSymbol = "QevaOpenGtkWindow";
// Bumped with every change of the types above.
inline constexpr const char* kGtkModuleInterface = "gtk-window-1";

}  // namespace qeva
