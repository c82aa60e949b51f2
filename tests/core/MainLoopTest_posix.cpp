#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "core/AsyncCallQueue.h"
#include "core/MainLoop_posix.h"
#include "support/TestSupport.h"

namespace qeva {
namespace {

bool Readable(int Fd, int TimeoutMs) {
    pollfd entry{Fd, POLLIN, 0};
    return poll(&entry, 1, TimeoutMs) == 1 && (entry.revents & POLLIN) != 0;
}

// A loop that waits on the descriptor wakes for a worker's post, and sleeps
// again once the readiness was taken back.
TEST(MainQueueWake, APostFromAnotherThreadMakesTheDescriptorReadable) {
    test::DrainQueue();
    TMainQueueWake wake;
    EXPECT_FALSE(Readable(wake.Descriptor(), 0));
    PostGuard owner;
    int ran = 0;
    std::thread worker([&] { MainQueue().Post(owner.Token(), [&] { ++ran; }); });
    worker.join();
    ASSERT_TRUE(Readable(wake.Descriptor(), 10000));
    wake.Clear();
    EXPECT_FALSE(Readable(wake.Descriptor(), 0));
    EXPECT_EQ(MainQueue().ProcessPending(), 1u);
    EXPECT_EQ(ran, 1);
}

TEST(MainQueueWake, NothingIsWokenOnceTheWakeIsGone) {
    int fd = -1;
    {
        TMainQueueWake wake;
        fd = wake.Descriptor();
    }
    PostGuard owner;
    MainQueue().Post(owner.Token(), [] {});
    // The descriptor was closed with its owner and nothing wrote to it.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    test::DrainQueue();
}

}  // namespace
}  // namespace qeva
