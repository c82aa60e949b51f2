/*
 * Connects the program to its standard streams and to the console's Ctrl+C. Output goes through
 * StandardHandle, which tries to attach to the parent's console before the first handle is
 * fetched. The control handler finds the live watcher's callback and guard through two global
 * pointers, set before the handler is registered and cleared after it is removed.
 */
#include <windows.h>

#include "app/Console.h"
#include "core/AsyncCallQueue.h"
#include "util/WideText.h"

namespace qeva {

namespace {

// A GUI-subsystem program has no console of its own: use the one of the
// shell that started it, if any.
HANDLE StandardHandle(DWORD Which) {
    // A static initialiser runs once, so later calls only fetch the handle. The result is not
    // needed: the handle itself shows whether there is an output.
    static const bool attached = AttachConsole(ATTACH_PARENT_PROCESS) != 0;
    (void)attached;
    return GetStdHandle(Which);
}

void WriteTo(DWORD Which, std::string_view Text) {
    HANDLE handle = StandardHandle(Which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD mode = 0;
    // GetConsoleMode succeeds only for a console, which takes UTF-16 text. A redirected file or
    // pipe fails here and gets the bytes unchanged below.
    if (GetConsoleMode(handle, &mode)) {
        std::wstring wide = Widen(Text);
        DWORD written = 0;
        WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    DWORD written = 0;
    WriteFile(handle, Text.data(), static_cast<DWORD>(Text.size()), &written, nullptr);
}

std::function<void()>* g_onInterrupt = nullptr;
PostGuard* g_interruptGuard = nullptr;

// Runs on a thread of the system's; hand the request to the main thread.
BOOL WINAPI OnConsoleControl(DWORD Type) {
    // TRUE ends the handling, so the default handler does not terminate the process. Other events,
    // such as closing the console, return FALSE and go on to the next handler.
    if ((Type == CTRL_C_EVENT || Type == CTRL_BREAK_EVENT) && g_onInterrupt != nullptr) {
        MainQueue().Post(g_interruptGuard->Token(), *g_onInterrupt);
        return TRUE;
    }
    return FALSE;
}

class WindowsInterruptWatcher final : public InterruptWatcher {
  public:
    explicit WindowsInterruptWatcher(std::function<void()> OnInterrupt)
        : OnInterrupt_(std::move(OnInterrupt)) {
        g_onInterrupt = &OnInterrupt_;
        g_interruptGuard = &Guard_;
        SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    }
    ~WindowsInterruptWatcher() override {
        SetConsoleCtrlHandler(OnConsoleControl, FALSE);
        g_onInterrupt = nullptr;
        g_interruptGuard = nullptr;
    }

  private:
    std::function<void()> OnInterrupt_;
    PostGuard Guard_;
};

}  // namespace

bool StdoutIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(StandardHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void WriteStdout(std::string_view Text) {
    WriteTo(STD_OUTPUT_HANDLE, Text);
}
void WriteStderr(std::string_view Text) {
    WriteTo(STD_ERROR_HANDLE, Text);
}

void ShowUserText(std::string_view Text) {
    HANDLE output = StandardHandle(STD_OUTPUT_HANDLE);
    // A redirected output counts as usable too, so the message box appears only when there is no
    // handle at all.
    if (output != nullptr && output != INVALID_HANDLE_VALUE) {
        WriteTo(STD_OUTPUT_HANDLE, Text);
        return;
    }
    MessageBoxW(nullptr, Widen(Text).c_str(), L"Qeva Launcher", MB_OK | MB_ICONINFORMATION);
}

std::unique_ptr<InterruptWatcher> InterruptWatcher::Install(std::function<void()> OnInterrupt) {
    return std::make_unique<WindowsInterruptWatcher>(std::move(OnInterrupt));
}

}  // namespace qeva
