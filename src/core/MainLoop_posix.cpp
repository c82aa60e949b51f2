#include <chrono>

#include "core/AsyncCallQueue.h"
#include "core/MainLoop.h"

namespace qeva {

namespace {
bool g_quit = false;  // main thread only
}

void RunMessageLoop() {
    g_quit = false;
    while (!g_quit) {
        MainQueue().ProcessPending();
        if (!g_quit) {
            MainQueue().WaitForWork(std::chrono::hours(1));
        }
    }
}

void QuitMessageLoop() {
    g_quit = true;
}

}  // namespace qeva
