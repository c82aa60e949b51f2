#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/AsyncCallQueue.h"

namespace qeva {

// Carries one line from a worker to the main thread.
struct TSynchronizedAddPayload {
    std::string Line;
};

// The run's log: plain lines from every thread, collected on the main thread
// in the order they were issued and handed to OnAdd as they arrive.
class TLog {
  public:
    using TAddEvent = std::function<void(TLog& Sender, const std::string& Line)>;

    TLog() = default;
    TLog(const TLog&) = delete;
    TLog& operator=(const TLog&) = delete;

    // Any thread; returns at once.
    void Add(std::string Line);
    // Any thread; returns at once. As Add, with Event run on the main thread
    // in the same delivery, just before the line when EventFirst, else just
    // after it: a worker's line and the event it goes with cost one trip to
    // the main thread. The line arrives in any case; Event only while its
    // owner's guard (EventOwner) still exists.
    void AddWithEvent(std::string Line, std::weak_ptr<void> EventOwner, std::function<void()> Event,
                      bool EventFirst);
    // Main thread: the second half of Add.
    void AppendLine(TSynchronizedAddPayload Payload);
    // Main thread: takes in the lines that other threads added and the main
    // thread has not yet received, leaving every other post queued; for a
    // run that ends after its workers were waited for.
    void TakeQueuedLines();
    // Main thread: all lines, each ended by CR LF; empties the log.
    std::string TakeText();

    const std::vector<std::string>& Lines() const { return Lines_; }

    TAddEvent OnAdd;

  private:
    std::vector<std::string> Lines_;
    PostGuard Guard_;
};

// The process's log.
extern TLog Log;

}  // namespace qeva
