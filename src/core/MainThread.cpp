#include "core/MainThread.h"

#include <stdexcept>
#include <string>
#include <thread>

namespace qeva {

namespace {

// Static initialisation runs on the thread that starts the program.
const std::thread::id g_mainThreadId = std::this_thread::get_id();

// Threads the program did not create itself report as external threads.
thread_local const char* t_threadClassName = "TExternalThread";

}  // namespace

bool IsMainThread() {
    return std::this_thread::get_id() == g_mainThreadId;
}

void CheckMainThread() {
    if (!IsMainThread()) {
        throw std::runtime_error(std::string("Not the Main Thread: ") + CurrentThreadClassName());
    }
}

const char* CurrentThreadClassName() {
    return t_threadClassName;
}

void SetCurrentThreadClassName(const char* Name) {
    t_threadClassName = Name;
}

}  // namespace qeva
