#include "core/UniversalThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/AsyncCallQueue.h"
#include "core/MainThread.h"
#include "support/TestSupport.h"

namespace qeva {
namespace {

// Destruction sets the terminate flag, which a thread that has not reached
// its method yet obeys; these tests want the method to have run.
void WaitUntilFinished(const TUniversalThread& Thread) {
    while (!Thread.IsFinished()) {
        std::this_thread::yield();
    }
}

TEST(UniversalThread, CreatedSuspendedAndRunsItsMethodOnceWhenStarted) {
    std::atomic<int> runs{0};
    {
        TUniversalThread thread([&] { ++runs; });
        EXPECT_EQ(runs.load(), 0);
        thread.Start();
        WaitUntilFinished(thread);
    }
    EXPECT_EQ(runs.load(), 1);
}

TEST(UniversalThread, TerminateBeforeStartNeverRunsTheMethod) {
    std::atomic<int> runs{0};
    {
        TUniversalThread started([&] { ++runs; });
        started.Terminate();
        started.Start();
        TUniversalThread neverStarted([&] { ++runs; });
        neverStarted.Terminate();
    }
    EXPECT_EQ(runs.load(), 0);
}

TEST(UniversalThread, DestructionSetsTheFlagAndWaitsForTheMethod) {
    std::atomic<bool> returned{false};
    std::atomic<bool> running{false};
    TUniversalThread* observed = nullptr;
    {
        TUniversalThread thread([&] {
            running = true;
            while (!observed->IsTerminated()) {
                std::this_thread::yield();
            }
            returned = true;
        });
        observed = &thread;
        thread.Start();
        while (!running) {
            std::this_thread::yield();
        }
    }
    EXPECT_TRUE(returned.load());
}

TEST(UniversalThread, DestructionRunsTheSynchronousCallAWorkerWaitsIn) {
    std::atomic<bool> blocked{false};
    bool claimed = false;
    std::atomic<bool> finished{false};
    {
        TUniversalThread thread([&] {
            blocked = true;
            MainQueue().Synchronize([&] { claimed = true; });
            finished = true;
        });
        thread.Start();
        while (!blocked) {
            std::this_thread::yield();
        }
        // The main thread does not pump here: only the destructor can serve
        // the worker's synchronous call.
    }
    EXPECT_TRUE(claimed);
    EXPECT_TRUE(finished.load());
}

TEST(UniversalThread, APostMadeJustBeforeTheEndIsStillDelivered) {
    PostGuard owner;
    bool delivered = false;
    {
        TUniversalThread thread(
            [&] { MainQueue().Post(owner.Token(), [&] { delivered = true; }); });
        thread.Start();
        WaitUntilFinished(thread);
    }
    EXPECT_FALSE(delivered);
    test::DrainQueue();
    EXPECT_TRUE(delivered);
}

// The end is reported after everything the thread posted, also for a thread
// whose method never ran; never for one that was never started.
TEST(UniversalThread, TheEndIsPostedAfterEverythingTheThreadPosted) {
    PostGuard owner;
    std::vector<std::string> seen;
    {
        TUniversalThread ran(
            [&] { MainQueue().Post(owner.Token(), [&] { seen.push_back("post"); }); });
        ran.PostWhenEnded(owner.Token(), [&] { seen.push_back("ran ended"); });
        TUniversalThread stopped([] {});
        stopped.PostWhenEnded(owner.Token(), [&] { seen.push_back("stopped ended"); });
        TUniversalThread idle([] {});
        idle.PostWhenEnded(owner.Token(), [&] { seen.push_back("idle ended"); });
        ran.Start();
        WaitUntilFinished(ran);
        stopped.Terminate();
        stopped.Start();
        WaitUntilFinished(stopped);
    }
    test::DrainQueue();
    EXPECT_EQ(seen, (std::vector<std::string>{"post", "ran ended", "stopped ended"}));
}

TEST(UniversalThread, AnErrorEscapingTheMethodEndsOnlyTheThread) {
    std::atomic<bool> ran{false};
    {
        TUniversalThread thread([&] {
            ran = true;
            throw std::runtime_error("lost");
        });
        thread.Start();
        WaitUntilFinished(thread);
    }
    EXPECT_TRUE(ran.load());
}

TEST(CheckMainThread, PassesOnTheMainThreadAndNamesTheWorkerElsewhere) {
    EXPECT_NO_THROW(CheckMainThread());
    std::string message;
    {
        TUniversalThread thread([&] {
            try {
                CheckMainThread();
            } catch (const std::exception& e) {
                message = e.what();
            }
        });
        thread.Start();
        WaitUntilFinished(thread);
    }
    EXPECT_EQ(message, "Not the Main Thread: TUniversalThread");
}

}  // namespace
}  // namespace qeva
