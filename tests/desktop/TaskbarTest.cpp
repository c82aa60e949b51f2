/*
 * Drives the taskbar progress functions against a fake list that records each call, so that no
 * real shell is needed. A session object installs the list for its own lifetime; the free
 * functions that set window, state and value reach that list through shared state and do nothing
 * outside a session. The version check is tested apart, on plain numbers.
 */
#include "desktop/Taskbar.h"

#include <gtest/gtest.h>

#include "desktop/FakeTaskbarList.h"
#include "desktop/TaskbarList.h"

namespace qeva {
namespace {

using test::FakeTaskbarList;

TEST(Taskbar, StatesAreSentAsTheShellsFlagsAndValuesUnchanged) {
    struct Case {
        TTaskbarState State;
        TBPFLAG Flag;
    };
    const Case cases[] = {{tsNone, TBPF_NOPROGRESS},
                          {tsIndeterminate, TBPF_INDETERMINATE},
                          {tsNormal, TBPF_NORMAL},
                          {tsError, TBPF_ERROR},
                          {tsPaused, TBPF_PAUSED}};
    // Pins the two values at compile time: the comparisons below go by name and would still pass
    // if a definition swapped them.
    static_assert(TBPF_ERROR == 4 && TBPF_PAUSED == 8);
    FakeTaskbarList list;
    // The test only compares this handle, so an arbitrary non-null value serves.
    HWND window = reinterpret_cast<HWND>(0x1230);
    {
        TTaskbarListSession session(&list);
        EXPECT_EQ(list.Inits, 1);
        SetTaskbarWindow(window);
        for (const auto& c : cases) {
            SetTaskbarState(c.State);
            ASSERT_FALSE(list.States.empty());
            EXPECT_EQ(list.States.back().Flag, c.Flag) << c.State;
            EXPECT_EQ(list.States.back().Window, window);
        }
        EXPECT_EQ(list.States.size(), std::size(cases));
        // A completed amount above the total is the shell's business.
        SetTaskbarValue(150, 100);
        ASSERT_EQ(list.Values.size(), 1u);
        EXPECT_EQ(list.Values[0].Completed, 150u);
        EXPECT_EQ(list.Values[0].Total, 100u);
        EXPECT_EQ(list.Values[0].Window, window);
        // The window is set by a free function and not through the session, so the test clears it
        // itself.
        SetTaskbarWindow(nullptr);
    }
    // The session released the list; later calls reach nothing.
    EXPECT_EQ(list.References, 0);
    SetTaskbarState(tsError);
    SetTaskbarValue(1, 2);
    EXPECT_EQ(list.States.size(), std::size(cases));
    EXPECT_EQ(list.Values.size(), 1u);
}

TEST(Taskbar, WithoutAListBothOperationsDoNothing) {
    {
        TTaskbarListSession session(nullptr);
        SetTaskbarWindow(reinterpret_cast<HWND>(0x1230));
        SetTaskbarState(tsNormal);
        SetTaskbarValue(1, 2);
        SetTaskbarWindow(nullptr);
    }
    // Nothing was kept for a list that comes later either.
    FakeTaskbarList list;
    {
        TTaskbarListSession session(&list);
        EXPECT_EQ(list.Inits, 1);
        EXPECT_TRUE(list.States.empty());
        EXPECT_TRUE(list.Values.empty());
    }
    EXPECT_EQ(list.References, 0);
}

TEST(Taskbar, OnlyWindows7AndLaterHaveTheProgress) {
    struct Case {
        unsigned long Major;
        unsigned long Minor;
        bool Has;
    };
    // 10.0 catches a check that looks at the minor number alone: its 0 is below the 1 of 6.1, yet
    // the version is later.
    const Case cases[] = {{5, 1, false}, {6, 0, false}, {6, 1, true},
                          {6, 2, true},  {6, 3, true},  {10, 0, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(HasTaskbarProgress(c.Major, c.Minor), c.Has) << c.Major << "." << c.Minor;
    }
}

}  // namespace
}  // namespace qeva
