#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qeva::publish {

// A fixed set of threads that run jobs in the order they were posted: the
// launch server's signing, kept off the threads that handle connections.
class TWorkQueue {
  public:
    // Called once: Cancelled is true for a job that Stop took back before it
    // began.
    using TJob = std::function<void(bool Cancelled)>;

    explicit TWorkQueue(unsigned Threads);
    ~TWorkQueue();
    TWorkQueue(const TWorkQueue&) = delete;
    TWorkQueue& operator=(const TWorkQueue&) = delete;

    // False once Stop has begun; the job is then not run at all.
    bool Post(TJob Job);
    // Cancels the jobs still waiting, waits for the running ones and ends
    // the threads. Any thread but the queue's own; again: nothing.
    void Stop();

  private:
    void Work();

    std::mutex Lock_;
    std::condition_variable Changed_;
    std::deque<TJob> Jobs_;
    bool Stopping_ = false;
    std::vector<std::jthread> Threads_;
};

}  // namespace qeva::publish
