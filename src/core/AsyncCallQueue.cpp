#include "core/AsyncCallQueue.h"

#include <algorithm>
#include <utility>

namespace qeva {

void AsyncCallQueue::Post(std::weak_ptr<void> owner, Call call) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(Item{std::move(owner), std::move(call)});
    }
    changed_.notify_all();
    Wake();
}

void AsyncCallQueue::Synchronize(Call call) {
    bool done = false;
    std::exception_ptr error;
    {
        std::lock_guard lock(mutex_);
        items_.push_back(Item{{}, std::move(call), true, &done, &error});
    }
    changed_.notify_all();
    Wake();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done; });
    if (error) {
        std::rethrow_exception(error);
    }
}

void AsyncCallQueue::RunItem(Item& item) {
    if (item.synchronous) {
        std::exception_ptr error;
        try {
            item.call();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            // Handed over whole: the worker alone then owns the error.
            *item.error = std::move(error);
            *item.done = true;
        }
        changed_.notify_all();
        return;
    }
    if (item.owner.expired()) {
        return;
    }
    try {
        item.call();
    } catch (const std::exception& e) {
        if (!exceptionHandler_) {
            throw;
        }
        exceptionHandler_(e);
    }
}

std::size_t AsyncCallQueue::ProcessPending() {
    std::deque<Item> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(items_);
    }
    std::size_t ran = 0;
    while (!batch.empty()) {
        Item item = std::move(batch.front());
        batch.pop_front();
        try {
            RunItem(item);
        } catch (...) {
            // Keep what was not run yet ahead of anything posted meanwhile.
            std::lock_guard lock(mutex_);
            items_.insert(items_.begin(), std::make_move_iterator(batch.begin()),
                          std::make_move_iterator(batch.end()));
            throw;
        }
        ++ran;
    }
    return ran;
}

void AsyncCallQueue::WaitForWork(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return !items_.empty(); });
}

void AsyncCallQueue::RunSynchronousUntil(const std::function<bool()>& done) {
    const auto isSync = [](const Item& item) { return item.synchronous; };
    for (;;) {
        Item item;
        {
            std::unique_lock lock(mutex_);
            // Any post from another thread may move the queue's elements, so
            // nothing found before or during the wait is kept past it.
            changed_.wait(
                lock, [&] { return done() || std::any_of(items_.begin(), items_.end(), isSync); });
            if (done()) {
                return;
            }
            auto it = std::find_if(items_.begin(), items_.end(), isSync);
            item = std::move(*it);
            items_.erase(it);
        }
        RunItem(item);
    }
}

void AsyncCallQueue::NotifyChange(const std::function<void()>& change) {
    {
        std::lock_guard lock(mutex_);
        change();
    }
    changed_.notify_all();
}

void AsyncCallQueue::SetWakeHandler(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

void AsyncCallQueue::SetExceptionHandler(ExceptionHandler handler) {
    exceptionHandler_ = std::move(handler);
}

void AsyncCallQueue::Wake() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        wake = wake_;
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
