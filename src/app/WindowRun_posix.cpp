#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "app/Console.h"
#include "app/ConsoleView.h"
#include "app/GtkModule.h"
#include "app/MainForm.h"
#include "app/RecordingView.h"
#include "app/ViewEvent.h"
#include "app/WindowRun.h"
#include "core/AsyncCallQueue.h"
#include "core/Logger.h"
#include "core/MainLoop.h"
#include "core/MainLoop_posix.h"
#include "desktop/EventLog.h"
#include "util/Locations.h"

namespace qeva {

namespace fs = std::filesystem;

namespace {

constexpr const char* kModuleName = "qeva-launcher-gtk.so";

bool IsSet(const char* Name) {
    const char* value = std::getenv(Name);
    return value != nullptr && *value != '\0';
}

struct ModuleCloser {
    void operator()(void* Handle) const { dlclose(Handle); }
};
using ModuleHandle = std::unique_ptr<void, ModuleCloser>;

// The window module, or why there is none.
struct TGtkModule {
    ModuleHandle Handle;
    TOpenGtkWindow Open = nullptr;
    std::string Problem;
};

// Only beside the program or in its private library folder, found from the
// program's own path: never through the library search path, the current
// directory or the environment, which another user could point elsewhere.
TGtkModule LoadGtkModule() {
    TGtkModule module;
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        module.Problem = "the program's own path is unknown: " + error.message();
        return module;
    }
    const fs::path beside = program.parent_path() / kModuleName;
    const fs::path inLib =
        program.parent_path().parent_path() / "lib" / "qeva-launcher" / kModuleName;
    const fs::path path = fs::exists(beside, error) || !fs::exists(inLib, error) ? beside : inLib;
    if (!fs::exists(path, error)) {
        module.Problem = "its module " + path.string() + " is missing";
        return module;
    }
    // Never unloaded: GTK and GLib register types and handlers for the life
    // of the process.
    module.Handle.reset(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
    if (!module.Handle) {
        const char* reason = dlerror();
        module.Problem = "its module cannot be loaded: " + std::string(reason ? reason : "?");
        return module;
    }
    auto identity =
        reinterpret_cast<TGtkModuleIdentity>(dlsym(module.Handle.get(), kGtkModuleIdentitySymbol));
    const std::string expected = GetLauncherVersion() + " " + kGtkModuleInterface;
    if (identity == nullptr || expected != identity()) {
        module.Problem = "its module " + path.string() + " belongs to another build";
        return module;
    }
    module.Open =
        reinterpret_cast<TOpenGtkWindow>(dlsym(module.Handle.get(), kOpenGtkWindowSymbol));
    if (module.Open == nullptr) {
        module.Problem = "its module " + path.string() + " has no window";
    }
    return module;
}

// The window draws no 3D, but GDK probes the X server's GL visuals at its
// start unless told not to, which loads the GL driver (on a software
// renderer LLVM with it): about half the window's start and most of its
// memory. Set before any thread starts; once GTK runs the value is emptied
// in place (never removed: a removal shifts the entries that other threads
// may be reading) so that the application, which inherits the environment,
// is not told the same. A value the user set stays untouched.
class WindowOnlyEnvironment {
  public:
    WindowOnlyEnvironment() : Set_(std::getenv("GDK_GL") == nullptr) {
        if (Set_) {
            setenv("GDK_GL", "disable", 0);
        }
    }
    ~WindowOnlyEnvironment() { Restore(); }
    WindowOnlyEnvironment(const WindowOnlyEnvironment&) = delete;
    WindowOnlyEnvironment& operator=(const WindowOnlyEnvironment&) = delete;

    void Restore() {
        if (Set_) {
            setenv("GDK_GL", "", 1);
            Set_ = false;
        }
    }

  private:
    bool Set_;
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
    WindowOnlyEnvironment environment;
    TMainQueueWake wake;
    // The views outlive the controller, whose last words still reach them.
    RecordingView recording(WriteEventLogEntry);
    std::optional<ConsoleView> terminal;
    TGtkModule module;
    TGtkHost host;
    std::unique_ptr<IGtkWindow> window;
    TMainForm form(recording, LauncherArguments);
    // Ctrl+C in the terminal that started the launcher is the Cancel button.
    auto interrupts = InterruptWatcher::Install([&form] { form.CancelButtonClick(); });
    // The run starts before the window's libraries load: they, GTK's
    // start-up, the window and its first frame take about as long as the
    // request to the server, which goes on meanwhile. They load on a thread
    // of their own while this one goes on with the run, so that an
    // optimistic run starts its application without waiting for them.
    form.StartRun(Location);
    {
        PostGuard loaded;
        std::jthread loader([&module, token = loaded.Token()] {
            module = LoadGtkModule();
            MainQueue().Post(token, [] { QuitMessageLoop(); });
        });
        RunMessageLoop();
    }
    if (module.Open != nullptr) {
        host = TGtkHost{[&form](TViewEvent Event) { DispatchViewEvent(&form, Event); },
                        WriteEventLogEntry, wake.Descriptor(), [&wake] { DrainMainQueue(wake); }};
        window.reset(module.Open(&host));
        environment.Restore();
        if (!window) {
            module.Problem = "GTK could not open the display";
        }
    }
    environment.Restore();
    if (!window) {
        WriteStderr("Qeva Launcher: the window cannot be shown (" + module.Problem +
                    "), running in the terminal.\n");
        terminal.emplace();
        return ContinueInTerminal(form, recording, *terminal);
    }
    // Whatever the workers reported while GTK started goes first: in an
    // optimistic run the descriptor's result starts the application now,
    // not after the window was built.
    MainQueue().ProcessPending();
    if (recording.Closed()) {
        // Closed while GTK started (Ctrl+C): no window opens.
        return form.State() == rsDone ? 0 : 1;
    }
    recording.ReplayInto(window->Build());
    window->Run();
    return form.State() == rsDone ? 0 : 1;
}

}  // namespace qeva
