#include <gtk/gtk.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "app/Console.h"
#include "app/ConsoleView.h"
#include "app/GtkView.h"
#include "app/MainForm.h"
#include "app/RecordingView.h"
#include "app/ViewEvent.h"
#include "app/WindowRun.h"
#include "core/AsyncCallQueue.h"
#include "core/Logger.h"
#include "core/MainLoop.h"
#include "core/MainLoop_posix.h"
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

void DrainMainQueue(TMainQueueWake& Wake) {
    Wake.Clear();
    // Nothing may unwind into GLib's C frames.
    try {
        MainQueue().ProcessPending();
    } catch (const std::exception& e) {
        Log.Add(std::string("Unhandled Exception: ") + e.what());
    }
}

}  // namespace

std::optional<int> RunInWindow(const std::string& Location,
                               const std::vector<std::string>& LauncherArguments) {
    if (!IsSet("WAYLAND_DISPLAY") && !IsSet("DISPLAY")) {
        WriteStderr(
            "Qeva Launcher: no display (WAYLAND_DISPLAY and DISPLAY are unset), "
            "running in the terminal.\n");
        return std::nullopt;
    }
    TMainQueueWake wake;
    // The views outlive the controller, whose last words still reach them.
    RecordingView recording(WriteEventLogEntry);
    std::optional<ConsoleView> terminal;
    std::optional<TTaskbarSession> taskbar;
    std::optional<GtkView> view;
    TMainForm form(recording, LauncherArguments);
    // Ctrl+C in the terminal that started the launcher is the Cancel button.
    auto interrupts = InterruptWatcher::Install([&form] { form.CancelButtonClick(); });
    // The run starts before GTK does: GTK's start-up, the window and its
    // first frame take about as long as the request to the server, which
    // goes on meanwhile.
    form.StartRun(Location);
    if (!OpenGtk()) {
        WriteStderr(
            "Qeva Launcher: the window cannot be shown (GTK could not open the display), "
            "running in the terminal.\n");
        terminal.emplace();
        terminal->Attach(form);
        recording.ReplayInto(*terminal);
        if (!recording.Closed()) {
            RunMessageLoop();
        }
        return form.State() == rsDone ? 0 : 1;
    }
    GlibQueueSource queue(wake.Descriptor(), [&wake] { DrainMainQueue(wake); });
    // Whatever the workers reported while GTK started goes first: in an
    // optimistic run the descriptor's result starts the application now,
    // not after the window was built.
    MainQueue().ProcessPending();
    if (recording.Closed()) {
        // Closed while GTK started (Ctrl+C): no window opens.
        return form.State() == rsDone ? 0 : 1;
    }
    taskbar.emplace();
    view.emplace([&form](TViewEvent Event) { DispatchViewEvent(&form, Event); },
                 WriteEventLogEntry);
    recording.ReplayInto(*view);
    std::unique_ptr<GMainLoop, MainLoopDeleter> loop(g_main_loop_new(nullptr, FALSE));
    view->SetOnClosed([&loop] { g_main_loop_quit(loop.get()); });
    view->Show();
    if (!view->Closed()) {
        g_main_loop_run(loop.get());
    }
    view->SetOnClosed(nullptr);
    return form.State() == rsDone ? 0 : 1;
}

}  // namespace qeva
