#include "core/UniversalThread.h"

#include <utility>

#include "core/AsyncCallQueue.h"
#include "core/MainThread.h"

namespace qeva {

TUniversalThread::TUniversalThread(std::function<void()> WorkMethod)
    : WorkMethod_(std::move(WorkMethod)) {}

TUniversalThread::~TUniversalThread() {
    TerminateAndWait();
}

void TUniversalThread::Terminate() {
    {
        // Under the lock, so that a waiter cannot miss the change between
        // its test and its wait.
        std::lock_guard lock(TerminateMutex_);
        Terminated_.store(true);
    }
    TerminateSignal_.notify_all();
}

bool TUniversalThread::WaitForTerminate(std::chrono::milliseconds Timeout) {
    std::unique_lock lock(TerminateMutex_);
    return TerminateSignal_.wait_for(lock, Timeout, [this] { return Terminated_.load(); });
}

void TUniversalThread::TerminateAndWait() {
    Terminate();
    if (!Thread_.joinable()) {
        return;  // never started (the method never runs) or already waited for
    }
    // A worker may be blocked in a synchronous call that only this (main)
    // thread can run, so serve those until the worker is done.
    if (IsMainThread()) {
        MainQueue().RunSynchronousUntil([this] { return IsFinished(); });
    }
    Thread_.join();
}

void TUniversalThread::PostWhenEnded(std::weak_ptr<void> Owner, std::function<void()> Ended) {
    EndedOwner_ = std::move(Owner);
    Ended_ = std::move(Ended);
}

void TUniversalThread::Start() {
    // A thread runs at most once; a repeated start has no further effect.
    if (Thread_.joinable() || IsFinished()) {
        return;
    }
    Thread_ = std::thread([this] { Execute(); });
}

void TUniversalThread::Execute() {
    SetCurrentThreadClassName("TUniversalThread");
    if (!IsTerminated()) {
        try {
            WorkMethod_();
        } catch (...) {
            // Work methods report their own failures; anything that still
            // escapes ends the thread without an event rather than the process.
        }
    }
    if (Ended_) {
        MainQueue().Post(EndedOwner_, Ended_);
    }
    MainQueue().NotifyChange([this] { Finished_.store(true); });
}

}  // namespace qeva
