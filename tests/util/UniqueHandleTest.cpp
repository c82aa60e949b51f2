#include "util/UniqueHandle.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace qeva {
namespace {

// Handles are small numbers; 0 and -1 both mean "none", like the two
// failure values some Windows calls return.
std::vector<int> g_closed;

struct RecordingTraits {
    using Handle = int;
    static int Invalid() { return 0; }
    static bool IsValid(int Handle) { return Handle != 0 && Handle != -1; }
    static void Close(int Handle) { g_closed.push_back(Handle); }
};

using Owner = UniqueHandle<RecordingTraits>;

class UniqueHandleTest : public ::testing::Test {
  protected:
    void SetUp() override { g_closed.clear(); }
};

TEST_F(UniqueHandleTest, ClosesEachValidHandleExactlyOnce) {
    {
        Owner none;
        Owner failed(-1);
        Owner first(7);
        Owner second(std::move(first));
        EXPECT_FALSE(first.Valid());
        EXPECT_TRUE(second.Valid());
        Owner third(9);
        third = std::move(second);  // 9 goes, 7 moves on
        EXPECT_EQ(g_closed, std::vector<int>{9});
        third.Reset(11);  // 7 goes
        EXPECT_EQ(g_closed, (std::vector<int>{9, 7}));
    }
    EXPECT_EQ(g_closed, (std::vector<int>{9, 7, 11}));
}

TEST_F(UniqueHandleTest, ReleaseGivesUpWithoutClosing) {
    {
        Owner owner(5);
        EXPECT_EQ(owner.Release(), 5);
        EXPECT_FALSE(owner.Valid());
        owner.Reset(-1);
        EXPECT_FALSE(owner.Valid());
    }
    EXPECT_TRUE(g_closed.empty());
}

}  // namespace
}  // namespace qeva
