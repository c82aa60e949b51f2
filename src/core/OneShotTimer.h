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

    void Start(std::chrono::milliseconds interval, std::function<void()> call) {
        Cancel();
        cancelled_ = false;
        thread_ = std::thread([this, interval, call = std::move(call)] {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_for(lock, interval, [this] { return cancelled_; })) {
                MainQueue().Post(guard_.Token(), call);
            }
        });
    }

    void Cancel() {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool cancelled_ = false;
    PostGuard guard_;
    std::thread thread_;
};

}  // namespace qeva
