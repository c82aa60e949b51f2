#include "core/AsyncCallQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/UniversalThread.h"

#include "core/MainThread.h"
#include "support/TestSupport.h"

namespace qeva {
namespace {

TEST(AsyncCallQueue, PostsRunInOrderOnTheMainThread) {
    PostGuard owner;
    std::vector<int> order;
    std::thread a([&] {
        for (int i = 0; i < 50; ++i) {
            MainQueue().Post(owner.Token(), [&, i] {
                EXPECT_TRUE(IsMainThread());
                order.push_back(i);
            });
        }
    });
    a.join();
    test::DrainQueue();
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
}

TEST(AsyncCallQueue, PostsOfAReleasedOwnerAreDropped) {
    auto owner = std::make_unique<PostGuard>();
    bool ran = false;
    MainQueue().Post(owner->Token(), [&] { ran = true; });
    owner.reset();
    test::DrainQueue();
    EXPECT_FALSE(ran);
}

TEST(AsyncCallQueue, PostsOfOneOwnerRunAloneAndInOrder) {
    PostGuard mine;
    PostGuard other;
    std::vector<std::string> order;
    std::thread worker([&] {
        MainQueue().Post(mine.Token(), [&] { order.push_back("mine 1"); });
        MainQueue().Post(other.Token(), [&] { order.push_back("other"); });
        MainQueue().Post(mine.Token(), [&] { order.push_back("mine 2"); });
    });
    worker.join();
    EXPECT_EQ(MainQueue().ProcessPendingOf(mine.Token()), 2u);
    EXPECT_EQ(order, (std::vector<std::string>{"mine 1", "mine 2"}));
    test::DrainQueue();
    EXPECT_EQ(order, (std::vector<std::string>{"mine 1", "mine 2", "other"}));
}

TEST(AsyncCallQueue, SynchronizeRunsOnTheMainThreadAfterEarlierPostsAndPassesErrorsBack) {
    PostGuard owner;
    std::vector<std::string> order;
    std::string error;
    bool workerDone = false;
    std::thread worker([&] {
        MainQueue().Post(owner.Token(), [&] { order.push_back("post"); });
        MainQueue().Synchronize([&] {
            EXPECT_TRUE(IsMainThread());
            order.push_back("sync");
        });
        try {
            MainQueue().Synchronize([] { throw std::runtime_error("claim failed"); });
        } catch (const std::exception& e) {
            error = e.what();
        }
        MainQueue().Post(owner.Token(), [&] { workerDone = true; });
    });
    ASSERT_TRUE(test::PumpUntil([&] { return workerDone; }));
    worker.join();
    EXPECT_EQ(order, (std::vector<std::string>{"post", "sync"}));
    EXPECT_EQ(error, "claim failed");
}

TEST(AsyncCallQueue, ErrorsEscapingAPostGoToTheExceptionHandler) {
    PostGuard owner;
    std::string seen;
    bool later = false;
    MainQueue().SetExceptionHandler([&](const std::exception& E) { seen = E.what(); });
    MainQueue().Post(owner.Token(), [] { throw std::runtime_error("boom"); });
    MainQueue().Post(owner.Token(), [&] { later = true; });
    test::DrainQueue();
    MainQueue().SetExceptionHandler(nullptr);
    EXPECT_EQ(seen, "boom");
    EXPECT_TRUE(later);
}

// The main thread is woken when the queue fills, not for every post: until
// it takes the queue, that wake-up stands for the later posts. A handler set
// while posts wait, and a delivery that fails and leaves the rest queued,
// wake it too, since later posts into that queue would wake nobody.
TEST(AsyncCallQueue, OneWakeUpPerFillingAndAnotherAfterAFailedDelivery) {
    test::DrainQueue();
    int wakes = 0;
    PostGuard owner;
    std::vector<int> ran;
    MainQueue().Post(owner.Token(), [&] { ran.push_back(0); });
    MainQueue().SetWakeHandler([&] { ++wakes; });
    EXPECT_EQ(wakes, 1);
    for (int i = 1; i < 3; ++i) {
        MainQueue().Post(owner.Token(), [&, i] { ran.push_back(i); });
    }
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(MainQueue().ProcessPending(), 3u);
    MainQueue().Post(owner.Token(), [] { throw std::runtime_error("boom"); });
    MainQueue().Post(owner.Token(), [&] { ran.push_back(3); });
    EXPECT_EQ(wakes, 2);
    EXPECT_THROW(MainQueue().ProcessPending(), std::runtime_error);
    EXPECT_EQ(wakes, 3);
    test::DrainQueue();
    MainQueue().SetWakeHandler(nullptr);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

// Workers that keep posting and calling synchronously while the main thread
// releases them one after another: releasing one serves the synchronous calls
// of all while the others go on filling the queue. Every post must run once,
// in its worker's order, on the main pump, never inside a release.
TEST(AsyncCallQueue, ReleasingWorkersWhileOthersPostAndSynchronizeKeepsEveryPostInOrder) {
    constexpr int kWorkers = 10;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        PostGuard owner;
        std::vector<int> expected(kWorkers, 0);
        std::vector<int> posted(kWorkers, 0);
        std::atomic<int> misordered{0};
        std::atomic<int> syncCalls{0};
        std::vector<std::unique_ptr<TUniversalThread>> workers(kWorkers);
        // Fixed before any start: a worker reads its own thread object
        // through this while the owners' pointers are being reset.
        std::vector<TUniversalThread*> threads(kWorkers);
        for (int w = 0; w < kWorkers; ++w) {
            workers[w] = std::make_unique<TUniversalThread>([&, w] {
                while (!threads[w]->IsTerminated()) {
                    for (int i = 0; i < 8; ++i) {
                        int sequence = posted[w]++;
                        MainQueue().Post(owner.Token(), [&, w, sequence] {
                            if (expected[w] != sequence) {
                                ++misordered;
                            }
                            expected[w] = sequence + 1;
                        });
                    }
                    MainQueue().Synchronize([&] { ++syncCalls; });
                }
            });
            threads[w] = workers[w].get();
        }
        for (auto& worker : workers) {
            worker->Start();
        }
        ASSERT_TRUE(test::PumpUntil([&] { return syncCalls.load() > kWorkers * 4; }));
        for (auto& worker : workers) {
            worker.reset();
        }
        MainQueue().ProcessPending();
        EXPECT_EQ(misordered.load(), 0);
        for (int w = 0; w < kWorkers; ++w) {
            EXPECT_EQ(expected[w], posted[w]) << "worker " << w;
        }
    }
}

}  // namespace
}  // namespace qeva
