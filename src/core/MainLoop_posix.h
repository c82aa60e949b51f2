#pragma once

#include <memory>

namespace qeva {

// While it lives, every post to the main thread's queue makes a descriptor
// readable, so that a toolkit's own loop (the window's GLib loop) waits on the
// queue together with its other sources instead of polling it. Main thread;
// one at a time.
class TMainQueueWake {
  public:
    TMainQueueWake();
    // Detaches from the queue before the descriptor is closed.
    ~TMainQueueWake();
    TMainQueueWake(const TMainQueueWake&) = delete;
    TMainQueueWake& operator=(const TMainQueueWake&) = delete;

    int Descriptor() const { return *Fd_; }
    // Takes the readiness back before the queue is drained: a post that
    // arrives during the drain makes the descriptor readable again.
    void Clear();

  private:
    // Shared with the queue's wake handler: a poster that took the handler
    // just before it was detached still writes to this descriptor, never to
    // one that reused its number.
    std::shared_ptr<const int> Fd_;
};

}  // namespace qeva
