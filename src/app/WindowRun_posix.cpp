#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>

#include "app/Console.h"
#include "app/GtkView.h"
#include "app/MainForm.h"
#include "app/WindowRun.h"
#include "core/AsyncCallQueue.h"
#include "core/MainLoop.h"
#include "desktop/EventLog.h"
#include "desktop/Taskbar.h"

namespace qeva {

namespace {

bool IsSet(const char* Name) {
    const char* value = std::getenv(Name);
    return value != nullptr && *value != '\0';
}

// The GLib main loop, unreferenced with its owner.
struct MainLoopDeleter {
    void operator()(GMainLoop* Loop) const { g_main_loop_unref(Loop); }
};

}  // namespace

std::optional<int> RunInWindow(const std::string& Location,
                               const std::vector<std::string>& LauncherArguments) {
    if (!IsSet("WAYLAND_DISPLAY") && !IsSet("DISPLAY")) {
        WriteStderr(
            "Qeva Launcher: no display (WAYLAND_DISPLAY and DISPLAY are unset), "
            "running in the terminal.\n");
        return std::nullopt;
    }
    GlibQueueSource queue;
    GtkView view(WriteEventLogEntry);
    TMainForm form(view, LauncherArguments);
    view.Attach(form);
    // Ctrl+C in the terminal that started the launcher is the Cancel button.
    auto interrupts = InterruptWatcher::Install([&form] { form.CancelButtonClick(); });
    // The run starts before GTK does: GTK's start-up, the window and its
    // first frame take about as long as the request to the server, which
    // goes on meanwhile.
    form.StartRun(Location);
    if (!view.Open()) {
        WriteStderr(
            "Qeva Launcher: the window cannot be shown (GTK could not open the display), "
            "running in the terminal.\n");
        view.UseTerminal();
        if (!view.Closed()) {
            RunMessageLoop();
        }
        return form.State() == rsDone ? 0 : 1;
    }
    // Whatever the workers reported while GTK started goes first: in an
    // optimistic run the descriptor's result starts the application now,
    // not after the window was built.
    MainQueue().ProcessPending();
    TTaskbarSession taskbar;
    std::unique_ptr<GMainLoop, MainLoopDeleter> loop(g_main_loop_new(nullptr, FALSE));
    view.SetOnClosed([&loop] { g_main_loop_quit(loop.get()); });
    view.Show();
    if (!view.Closed()) {
        g_main_loop_run(loop.get());
    }
    view.SetOnClosed(nullptr);
    return form.State() == rsDone ? 0 : 1;
}

}  // namespace qeva
