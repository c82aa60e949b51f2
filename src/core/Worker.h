#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "core/AsyncCallQueue.h"
#include "core/MainThread.h"
#include "core/UniversalThread.h"

namespace qeva {

// What every worker object shares: its thread, created suspended around the
// work method, and the guard that drops what the worker posted to the main
// thread once the object is gone.
//
// The work method reads the owner's members, which are destroyed before this
// base: owners call Thread->TerminateAndWait() first in their destructors.
class TWorker {
  public:
    // Main thread: raised once the worker's thread has ended, after
    // everything the worker posted; not for a worker that was never started.
    // Whoever waits for the last word of a run listens here.
    std::function<void()> OnEnded;

  protected:
    explicit TWorker(std::function<void()> WorkMethod)
        : Thread_(std::make_unique<TUniversalThread>(std::move(WorkMethod))) {
        Thread_->PostWhenEnded(Guard_.Token(), [this] {
            if (OnEnded) {
                OnEnded();
            }
        });
    }
    ~TWorker() = default;
    TWorker(const TWorker&) = delete;
    TWorker& operator=(const TWorker&) = delete;

    // Worker thread: Deliver runs on the main thread, unless the worker
    // object is gone by then.
    void PostToMain(std::function<void()> Deliver) {
        MainQueue().Post(Guard_.Token(), std::move(Deliver));
    }

    // What a post made elsewhere on the worker's behalf checks, so that it
    // too is dropped once the worker object is gone.
    std::weak_ptr<void> PostToken() const { return Guard_.Token(); }

    // Main thread: raises a result event, as every NotifyDone does.
    template <typename TSender>
    static void RaiseDone(const std::function<void(TSender&, int)>& OnDone, TSender& Sender,
                          int AResult) {
        CheckMainThread();
        if (OnDone) {
            OnDone(Sender, AResult);
        }
    }

    std::unique_ptr<TUniversalThread> Thread_;

  private:
    PostGuard Guard_;
};

}  // namespace qeva
