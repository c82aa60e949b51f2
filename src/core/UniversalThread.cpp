#include "core/UniversalThread.h"

#include <utility>

#include "core/AsyncCallQueue.h"
#include "core/MainThread.h"

namespace qeva {

TUniversalThread::TUniversalThread(std::function<void()> WorkMethod)
    : workMethod_(std::move(WorkMethod)) {}

TUniversalThread::~TUniversalThread() {
    TerminateAndWait();
}

void TUniversalThread::Terminate() {
    {
        // Under the lock, so that a waiter cannot miss the change between
        // its test and its wait.
        std::lock_guard lock(terminateMutex_);
        terminated_.store(true);
    }
    terminateSignal_.notify_all();
}

bool TUniversalThread::WaitForTerminate(std::chrono::milliseconds Timeout) {
    std::unique_lock lock(terminateMutex_);
    return terminateSignal_.wait_for(lock, Timeout, [this] { return terminated_.load(); });
}

void TUniversalThread::TerminateAndWait() {
    Terminate();
    if (!thread_.joinable()) {
        return;  // never started (the method never runs) or already waited for
    }
    // A worker may be blocked in a synchronous call that only this (main)
    // thread can run, so serve those until the worker is done.
    if (IsMainThread()) {
        MainQueue().RunSynchronousUntil([this] { return IsFinished(); });
    }
    thread_.join();
}

void TUniversalThread::Start() {
    // A thread runs at most once; a repeated start has no further effect.
    if (thread_.joinable() || IsFinished()) {
        return;
    }
    thread_ = std::thread([this] { Execute(); });
}

void TUniversalThread::Execute() {
    SetCurrentThreadClassName("TUniversalThread");
    if (!IsTerminated()) {
        try {
            workMethod_();
        } catch (...) {
            // Work methods report their own failures; anything that still
            // escapes ends the thread without an event rather than the process.
        }
    }
    MainQueue().NotifyChange([this] { finished_.store(true); });
}

}  // namespace qeva
