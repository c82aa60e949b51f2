/*
 * Each start runs a thread that sleeps on a condition variable, then posts the call to the main
 * queue, or ends without posting if a cancel wakes it.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/AsyncCallQueue.h"

namespace qeva {

// Posts a call to the main thread once after an interval, unless it is
// cancelled (or destroyed) first.
class OneShotTimer {
  public:
    OneShotTimer() = default;
    ~OneShotTimer() { Cancel(); }
    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;

    void Start(std::chrono::milliseconds Interval, std::function<void()> Call) {
        Cancel();
        // Needs no lock: Cancel has joined the previous thread and the new one does not exist yet.
        Cancelled_ = false;
        Thread_ = std::thread([this, Interval, call = std::move(Call)] {
            std::unique_lock lock(Mutex_);
            // False means the interval passed with the flag still clear; a spurious wakeup just
            // resumes the wait.
            if (!Changed_.wait_for(lock, Interval, [this] { return Cancelled_; })) {
                MainQueue().Post(Guard_.Token(), call);
            }
        });
    }

    void Cancel() {
        {
            std::lock_guard lock(Mutex_);
            Cancelled_ = true;
        }
        Changed_.notify_all();
        // Not joinable before the first Start or after an earlier Cancel.
        if (Thread_.joinable()) {
            Thread_.join();
        }
    }

  private:
    std::mutex Mutex_;
    std::condition_variable Changed_;
    bool Cancelled_ = false;
    PostGuard Guard_;
    std::thread Thread_;
};

}  // namespace qeva
