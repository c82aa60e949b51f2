// The window module's entries (the program loads the module at run time).
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "app/GtkModule.h"
#include "app/GtkView.h"
#include "desktop/Taskbar.h"

namespace qeva {

namespace {

// The GLib main loop, unreferenced with its owner.
struct MainLoopDeleter {
    void operator()(GMainLoop* Loop) const { g_main_loop_unref(Loop); }
};

class GtkWindow final : public IGtkWindow {
  public:
    explicit GtkWindow(const TGtkHost& Host)
        : Host_(Host), Queue_(Host.QueueDescriptor, Host.DrainQueue) {}

    IMainView& Build() override {
        View_.emplace(Host_.OnEvent, Host_.WriteEventLog);
        return *View_;
    }

    void Run() override {
        std::unique_ptr<GMainLoop, MainLoopDeleter> loop(g_main_loop_new(nullptr, FALSE));
        // The callback holds the local loop by reference, and the view outlives this call, so it
        // is cleared again before the loop goes.
        View_->SetOnClosed([&loop] { g_main_loop_quit(loop.get()); });
        View_->Show();
        // A quit that comes before g_main_loop_run is lost, so a view that is already closed must
        // not enter the loop.
        if (!View_->Closed()) {
            g_main_loop_run(loop.get());
        }
        View_->SetOnClosed(nullptr);
    }

  private:
    const TGtkHost& Host_;
    GlibQueueSource Queue_;
    TTaskbarSession Taskbar_;
    // Empty until Build, which must come before Run. Declared last, so it is destroyed first,
    // while the queue source and the taskbar session still exist.
    std::optional<GtkView> View_;
};

}  // namespace

}  // namespace qeva

extern "C" __attribute__((visibility("default"))) const char* QevaGtkModuleIdentity() {
    // Static, so the returned pointer stays valid after the call.
    static const std::string identity = std::string(QEVA_VERSION) + " " + qeva::kGtkModuleInterface;
    return identity.c_str();
}

extern "C" __attribute__((visibility("default"))) qeva::IGtkWindow* QevaOpenGtkWindow(
    const qeva::TGtkHost* Host) {
    // Null tells the caller that GTK could not be opened.
    if (!qeva::OpenGtk()) {
        return nullptr;
    }
    return new qeva::GtkWindow(*Host);
}
