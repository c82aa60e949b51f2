#include <windows.h>
// windows.h first: objbase.h relies on its types.
#include <objbase.h>

#include "app/MainForm.h"
#include "app/Win32View.h"
#include "app/WindowRun.h"
#include "core/MainLoop.h"
#include "desktop/Taskbar.h"

namespace qeva {

namespace {

// COM for the main thread, single-threaded as the shell's objects expect;
// released after everything that used it.
class ComApartment {
  public:
    ComApartment() : Result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ComApartment() {
        if (SUCCEEDED(Result_)) {
            CoUninitialize();
        }
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

  private:
    HRESULT Result_;
};

}  // namespace

std::optional<int> RunInWindow(const std::string& Location,
                               const std::vector<std::string>& LauncherArguments) {
    ComApartment com;
    TTaskbarSession taskbar;
    // The view outlives the controller: the controller's destruction still
    // writes the run's log through it.
    std::unique_ptr<Win32View> view = Win32View::Create();
    if (!view) {
        return std::nullopt;
    }
    TMainForm form(*view, LauncherArguments);
    view->Attach(form);
    form.StartRun(Location);
    view->Show();
    RunMessageLoop();
    return form.State() == rsDone ? 0 : 1;
}

}  // namespace qeva
