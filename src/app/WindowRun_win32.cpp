#include <windows.h>
// windows.h first: objbase.h relies on its types.
#include <objbase.h>

#include "app/WindowRun_win32.h"

#include <exception>

#include "app/MainForm.h"
#include "app/Win32View.h"
#include "app/WindowRun.h"
#include "core/Logger.h"
#include "core/MainLoop.h"
#include "desktop/EventLog.h"
#include "desktop/Taskbar.h"
#include "util/UrlType.h"
#include "util/WideText.h"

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

TWin32WindowHooks DefaultWin32WindowHooks() {
    return TWin32WindowHooks{
        [] { return Win32View::Create(); },
        [](const std::string& Text) {
            MessageBoxW(nullptr, Widen(Text).c_str(), L"Qeva Launcher",
                        MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
        },
        [](const std::string& Text, bool IsError) { WriteEventLogEntry(Text, IsError); }};
}

std::optional<int> RunInWin32Window(const std::string& Location,
                                    const std::vector<std::string>& LauncherArguments,
                                    const TWin32WindowHooks& Hooks) {
    ComApartment com;
    TTaskbarSession taskbar;
    // The view outlives the controller: the controller's destruction still
    // writes the run's log through it.
    std::unique_ptr<Win32View> view;
    try {
        view = Hooks.CreateView();
    } catch (const std::exception& Error) {
        const std::string reason = Error.what();
        Log.Add("FATAL: The window cannot be shown: " + reason);
        // A link's password is for its request alone.
        const std::string shown = WithoutUserInfo(Location);
        Log.Add("Nothing was started for " + shown);
        Hooks.WriteEventLog(Log.TakeText(), true);
        Hooks.ShowError("The launcher cannot show its window, so nothing was started for\n" +
                        shown + "\n\n" + reason);
        return 1;
    }
    TMainForm form(*view, LauncherArguments);
    view->Attach(form);
    form.StartRun(Location);
    view->Show();
    RunMessageLoop();
    return form.State() == rsDone ? 0 : 1;
}

std::optional<int> RunInWindow(const std::string& Location,
                               const std::vector<std::string>& LauncherArguments) {
    return RunInWin32Window(Location, LauncherArguments, DefaultWin32WindowHooks());
}

}  // namespace qeva
