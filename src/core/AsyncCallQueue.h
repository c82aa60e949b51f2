#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace qeva {

// Held by an object that posts to the main thread. Once the guard is gone its
// queued posts are dropped instead of reaching freed memory.
class PostGuard {
  public:
    PostGuard() : Alive_(std::make_shared<char>(0)) {}
    PostGuard(const PostGuard&) = delete;
    PostGuard& operator=(const PostGuard&) = delete;

    std::weak_ptr<void> Token() const { return Alive_; }

  private:
    std::shared_ptr<void> Alive_;
};

// The application's asynchronous call queue: posts from any thread run one at
// a time on the main thread, first in, first out. Synchronous calls share the
// same queue, so a worker's earlier posts run before its synchronous call.
class AsyncCallQueue {
  public:
    using Call = std::function<void()>;
    using ExceptionHandler = std::function<void(const std::exception&)>;

    AsyncCallQueue() = default;
    AsyncCallQueue(const AsyncCallQueue&) = delete;
    AsyncCallQueue& operator=(const AsyncCallQueue&) = delete;

    // Any thread; returns at once. The call is dropped at delivery when the
    // owner's guard no longer exists. Wakes the main thread only when the
    // queue was empty.
    void Post(std::weak_ptr<void> Owner, Call Work);

    // Worker thread: runs `Work` on the main thread and returns once it has
    // run. An error raised by the call is raised again here.
    void Synchronize(Call Work);

    // Main thread: runs everything queued so far; returns how many ran.
    // Errors that escape a post go to the exception handler.
    std::size_t ProcessPending();

    // Main thread: runs the queued posts of one owner, in order, and leaves
    // the others where they are; returns how many ran. For an owner that
    // must have its posts delivered while the rest of the program winds down.
    std::size_t ProcessPendingOf(const std::weak_ptr<void>& Owner);

    // Main thread: blocks until something is queued or the timeout passes.
    void WaitForWork(std::chrono::milliseconds Timeout);

    // Main thread: runs synchronous calls (only those) until `Done` holds.
    // Used while the main thread waits for a worker, so that a worker blocked
    // in Synchronize can still finish.
    void RunSynchronousUntil(const std::function<bool()>& Done);

    // Wakes RunSynchronousUntil and WaitForWork to re-check their condition.
    // `Change` runs under the queue's lock so the wake-up cannot be missed.
    void NotifyChange(const std::function<void()>& Change);

    // The platform's message loop asks to be woken when work arrives in an
    // empty queue (at once, when posts already wait).
    void SetWakeHandler(std::function<void()> Wake);
    void SetExceptionHandler(ExceptionHandler Handler);

  private:
    struct Item {
        std::weak_ptr<void> owner;
        Call call;
        bool synchronous = false;
        bool* done = nullptr;
        std::exception_ptr* error = nullptr;
    };

    void RunItem(Item& Entry);
    // Wakes the main thread wherever it waits for the queue: in WaitForWork,
    // in RunSynchronousUntil, or in the platform's loop (the wake handler).
    void Wake();

    std::mutex Mutex_;
    std::condition_variable Changed_;
    std::deque<Item> Items_;
    std::function<void()> Wake_;
    ExceptionHandler ExceptionHandler_;
};

// The process's one queue, drained by the main thread.
AsyncCallQueue& MainQueue();

}  // namespace qeva
