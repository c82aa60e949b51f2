#pragma once

#include <functional>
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
    // Main thread: the second half of Add.
    void AppendLine(TSynchronizedAddPayload Payload);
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
