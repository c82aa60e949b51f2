#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qeva {

// A worker thread that runs one method of its owner once. It is created
// suspended; destruction sets the terminate flag and waits for the method to
// return, running the synchronous calls the worker may be blocked in.
class TUniversalThread {
  public:
    explicit TUniversalThread(std::function<void()> WorkMethod);
    ~TUniversalThread();

    TUniversalThread(const TUniversalThread&) = delete;
    TUniversalThread& operator=(const TUniversalThread&) = delete;

    // Main thread, before Start: Ended runs on the main thread once the
    // thread has ended, after everything it posted before (also when the
    // method never ran because the flag was set first), unless Owner is gone
    // by then. Nothing runs for a thread that is never started.
    void PostWhenEnded(std::weak_ptr<void> Owner, std::function<void()> Ended);
    // Main thread; only the first call starts the thread.
    void Start();
    // Sets the terminate flag; interrupts nothing but a WaitForTerminate.
    void Terminate();
    bool IsTerminated() const { return Terminated_.load(); }
    // Worker: waits until the terminate flag is set or Timeout has passed;
    // true when the flag is set. A pause between two tries ends at once on
    // a cancel.
    bool WaitForTerminate(std::chrono::milliseconds Timeout);
    bool IsFinished() const { return Finished_.load(); }
    // What destruction does: sets the terminate flag and waits for the
    // method to return. Owners call it first in their destructors, while the
    // thread object (which the method may still read) is intact.
    void TerminateAndWait();

  private:
    void Execute();

    std::function<void()> WorkMethod_;
    std::weak_ptr<void> EndedOwner_;
    std::function<void()> Ended_;
    std::atomic<bool> Terminated_{false};
    std::mutex TerminateMutex_;
    std::condition_variable TerminateSignal_;
    std::atomic<bool> Finished_{false};
    std::thread Thread_;
};

}  // namespace qeva
