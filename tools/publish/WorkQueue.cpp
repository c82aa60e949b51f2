/*
 * Worker threads take jobs from the front of one deque, with Lock_ guarding it and the stop flag.
 * Jobs run outside the lock, so a running job does not hold up Post.
 */
#include "WorkQueue.h"

#include <utility>

namespace qeva::publish {

TWorkQueue::TWorkQueue(unsigned Threads) {
    for (unsigned i = 0; i < Threads; ++i) {
        Threads_.emplace_back([this] { Work(); });
    }
}

TWorkQueue::~TWorkQueue() {
    Stop();
}

bool TWorkQueue::Post(TJob Job) {
    {
        const std::lock_guard lock(Lock_);
        if (Stopping_) {
            return false;
        }
        Jobs_.push_back(std::move(Job));
    }
    Changed_.notify_one();
    return true;
}

void TWorkQueue::Stop() {
    std::deque<TJob> waiting;
    {
        const std::lock_guard lock(Lock_);
        Stopping_ = true;
        waiting.swap(Jobs_);
    }
    Changed_.notify_all();
    for (auto& job : waiting) {
        job(true);
    }
    // Destroying a jthread joins it, so this waits for running jobs; holding Lock_ here would
    // deadlock with Work.
    Threads_.clear();
}

void TWorkQueue::Work() {
    for (;;) {
        TJob job;
        {
            std::unique_lock lock(Lock_);
            Changed_.wait(lock, [this] { return Stopping_ || !Jobs_.empty(); });
            // Reached with an empty deque only when stopping, so this is the thread's way out.
            if (Jobs_.empty()) {
                return;
            }
            job = std::move(Jobs_.front());
            Jobs_.pop_front();
        }
        job(false);
    }
}

}  // namespace qeva::publish
