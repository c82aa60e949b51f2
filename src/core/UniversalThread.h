#pragma once

#include <atomic>
#include <functional>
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

    // Main thread; only the first call starts the thread.
    void Start();
    // Sets the terminate flag; interrupts nothing.
    void Terminate() { Terminated_.store(true); }
    bool IsTerminated() const { return Terminated_.load(); }
    bool IsFinished() const { return Finished_.load(); }
    // What destruction does: sets the terminate flag and waits for the
    // method to return. Owners call it first in their destructors, while the
    // thread object (which the method may still read) is intact.
    void TerminateAndWait();

  private:
    void Execute();

    std::function<void()> WorkMethod_;
    std::atomic<bool> Terminated_{false};
    std::atomic<bool> Finished_{false};
    std::thread Thread_;
};

}  // namespace qeva
