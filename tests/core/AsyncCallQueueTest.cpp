#include "core/AsyncCallQueue.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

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
    MainQueue().SetExceptionHandler([&](const std::exception& e) { seen = e.what(); });
    MainQueue().Post(owner.Token(), [] { throw std::runtime_error("boom"); });
    MainQueue().Post(owner.Token(), [&] { later = true; });
    test::DrainQueue();
    MainQueue().SetExceptionHandler(nullptr);
    EXPECT_EQ(seen, "boom");
    EXPECT_TRUE(later);
}

}  // namespace
}  // namespace qeva
