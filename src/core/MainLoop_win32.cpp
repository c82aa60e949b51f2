#include <windows.h>

#include <atomic>
#include <stdexcept>

#include "core/AsyncCallQueue.h"
#include "core/MainLoop.h"

namespace qeva {

namespace {

constexpr UINT kDrainQueue = WM_APP + 1;

// One posted message at a time is enough to get the queue drained; this keeps
// a burst of posts from filling the thread's message queue.
std::atomic<bool> g_wakePending{false};

// Main thread only, like the loop that reads it.
HWND g_dialogWindow = nullptr;

LRESULT CALLBACK QueueWindowProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam) {
    if (Message == kDrainQueue) {
        g_wakePending.store(false);
        MainQueue().ProcessPending();
        return 0;
    }
    return DefWindowProcW(Window, Message, WParam, LParam);
}

// The message-only window that wakes the message loop for queued calls.
HWND QueueWindow() {
    static HWND window = [] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = QueueWindowProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"QevaLauncherQueue";
        RegisterClassW(&windowClass);
        HWND created = CreateWindowExW(0, L"QevaLauncherQueue", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                       nullptr, GetModuleHandleW(nullptr), nullptr);
        if (created == nullptr) {
            throw std::runtime_error("Unable to create the message window: error " +
                                     std::to_string(GetLastError()));
        }
        MainQueue().SetWakeHandler([created] {
            if (!g_wakePending.exchange(true)) {
                PostMessageW(created, kDrainQueue, 0, 0);
            }
        });
        return created;
    }();
    return window;
}

}  // namespace

void RunMessageLoop() {
    QueueWindow();
    // Whatever was posted before the window existed.
    MainQueue().ProcessPending();
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        // The queue's wake-up goes to its own message-only window, which is
        // never part of the dialog, so it is always dispatched below.
        if (g_dialogWindow != nullptr && IsDialogMessageW(g_dialogWindow, &message)) {
            continue;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

void SetDialogWindow(void* Window) {
    g_dialogWindow = static_cast<HWND>(Window);
}

void QuitMessageLoop() {
    PostQuitMessage(0);
}

}  // namespace qeva
