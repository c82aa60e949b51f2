#include "core/AsyncCallQueue.h"

#include <algorithm>
#include <utility>

namespace qeva {

void AsyncCallQueue::Post(std::weak_ptr<void> Owner, Call Work) {
    bool first = false;
    {
        std::lock_guard lock(Mutex_);
        first = Items_.empty();
        Items_.push_back(Item{std::move(Owner), std::move(Work)});
    }
    // Only a post into an empty queue wakes the main thread: until it takes
    // the queue, that wake-up serves every later post too. Thousands of
    // files each posting their line would otherwise wake it thousands of
    // times. Nothing waits for a post but the main thread, and it takes
    // the whole queue at once (ProcessPending) or waits for it to fill.
    if (first) {
        Wake();
    }
}

void AsyncCallQueue::Synchronize(Call Work) {
    bool done = false;
    std::exception_ptr error;
    {
        std::lock_guard lock(Mutex_);
        Items_.push_back(Item{{}, std::move(Work), true, &done, &error});
    }
    Wake();
    std::unique_lock lock(Mutex_);
    Changed_.wait(lock, [&] { return done; });
    if (error) {
        std::rethrow_exception(error);
    }
}

void AsyncCallQueue::RunItem(Item& Entry) {
    if (Entry.synchronous) {
        std::exception_ptr error;
        try {
            Entry.call();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(Mutex_);
            // Handed over whole: the worker alone then owns the error.
            *Entry.error = std::move(error);
            *Entry.done = true;
        }
        Changed_.notify_all();
        return;
    }
    if (Entry.owner.expired()) {
        return;
    }
    try {
        Entry.call();
    } catch (const std::exception& e) {
        if (!ExceptionHandler_) {
            throw;
        }
        ExceptionHandler_(e);
    }
}

std::size_t AsyncCallQueue::ProcessPending() {
    std::deque<Item> batch;
    {
        std::lock_guard lock(Mutex_);
        batch.swap(Items_);
    }
    std::size_t ran = 0;
    while (!batch.empty()) {
        Item item = std::move(batch.front());
        batch.pop_front();
        try {
            RunItem(item);
        } catch (...) {
            // Keep what was not run yet ahead of anything posted meanwhile,
            // and ask for the loop again: posts into a queue that is not
            // empty wake nobody.
            {
                std::lock_guard lock(Mutex_);
                Items_.insert(Items_.begin(), std::make_move_iterator(batch.begin()),
                              std::make_move_iterator(batch.end()));
            }
            Wake();
            throw;
        }
        ++ran;
    }
    return ran;
}

std::size_t AsyncCallQueue::ProcessPendingOf(const std::weak_ptr<void>& Owner) {
    std::deque<Item> batch;
    {
        std::lock_guard lock(Mutex_);
        const auto same = [&Owner](const Item& Entry) {
            return !Entry.synchronous && !Entry.owner.owner_before(Owner) &&
                   !Owner.owner_before(Entry.owner);
        };
        for (auto it = Items_.begin(); it != Items_.end();) {
            if (same(*it)) {
                batch.push_back(std::move(*it));
                it = Items_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Item& item : batch) {
        RunItem(item);
    }
    return batch.size();
}

void AsyncCallQueue::WaitForWork(std::chrono::milliseconds Timeout) {
    std::unique_lock lock(Mutex_);
    Changed_.wait_for(lock, Timeout, [&] { return !Items_.empty(); });
}

void AsyncCallQueue::RunSynchronousUntil(const std::function<bool()>& Done) {
    const auto isSync = [](const Item& Entry) { return Entry.synchronous; };
    for (;;) {
        Item item;
        {
            std::unique_lock lock(Mutex_);
            // Any post from another thread may move the queue's elements, so
            // nothing found before or during the wait is kept past it.
            Changed_.wait(
                lock, [&] { return Done() || std::any_of(Items_.begin(), Items_.end(), isSync); });
            if (Done()) {
                return;
            }
            auto it = std::find_if(Items_.begin(), Items_.end(), isSync);
            item = std::move(*it);
            Items_.erase(it);
        }
        RunItem(item);
    }
}

void AsyncCallQueue::NotifyChange(const std::function<void()>& Change) {
    {
        std::lock_guard lock(Mutex_);
        Change();
    }
    Changed_.notify_all();
}

void AsyncCallQueue::SetWakeHandler(std::function<void()> Wake) {
    bool waiting = false;
    {
        std::lock_guard lock(Mutex_);
        Wake_ = std::move(Wake);
        waiting = !Items_.empty();
    }
    // Posts made before the handler woke nobody, and later ones into the
    // same queue would not either.
    if (waiting) {
        this->Wake();
    }
}

void AsyncCallQueue::SetExceptionHandler(ExceptionHandler Handler) {
    ExceptionHandler_ = std::move(Handler);
}

void AsyncCallQueue::Wake() {
    Changed_.notify_all();
    std::function<void()> wake;
    {
        std::lock_guard lock(Mutex_);
        wake = Wake_;
    }
    if (wake) {
        wake();
    }
}

AsyncCallQueue& MainQueue() {
    static AsyncCallQueue queue;
    return queue;
}

}  // namespace qeva
