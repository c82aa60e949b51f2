/*
 * Checks a view that can be used before the real one exists. Calls made on it are held until
 * ReplayInto hands them to a FakeView in order, and from then on calls go straight to that view.
 * Event log entries take another path, through the callback given at construction, so they need no
 * view.
 */
#include "app/RecordingView.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/FakeView.h"

namespace qeva {
namespace {

// What the controller says before the real view comes reaches it in order,
// and what it says after goes straight through.
TEST(RecordingView, ReplaysEveryCallInOrderThenPassesThrough) {
    RecordingView recording([](const std::string&, bool) {});
    recording.SetProgressLabel("Downloading...");
    recording.AppendLog("one");
    recording.SetBarMarquee(true);
    recording.SetBarRange(400);
    recording.SetBarPosition(100);
    recording.SetButtonCaption("Hide");
    recording.AppendLog("two");
    recording.SetFolded(true);
    recording.SetTaskbarState(tsNormal);
    recording.SetTaskbarValue(100, 400);
    recording.SetProgressLabel("Finished.");
    recording.StartShutdownTimer(1000);
    // With no view to ask yet, the answer is true.
    EXPECT_TRUE(recording.HasCloseButton());

    test::FakeView view;
    // The opposite of the answer given before the replay, so the later EXPECT_FALSE passes only if
    // the question reaches this view.
    view.CloseButton = false;
    recording.ReplayInto(view);
    // Both labels must arrive, so replaying just the latest value would fail here.
    EXPECT_EQ(view.Labels, (std::vector<std::string>{"Downloading...", "Finished."}));
    EXPECT_EQ(view.Memo, (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(view.Marquee);
    EXPECT_EQ(view.Maximum, 400);
    EXPECT_EQ(view.Position, 100);
    EXPECT_EQ(view.Button, "Hide");
    EXPECT_TRUE(view.Folded);
    EXPECT_EQ(view.Taskbar, std::vector<TTaskbarState>{tsNormal});
    EXPECT_EQ(view.TaskbarValue, (std::pair<std::int64_t, std::int64_t>{100, 400}));
    EXPECT_EQ(view.TimerInterval, 1000);
    EXPECT_FALSE(recording.HasCloseButton());

    recording.AppendLog("three");
    recording.CloseWindow();
    EXPECT_EQ(view.Memo.back(), "three");
    EXPECT_EQ(view.Closes, 1);
    EXPECT_TRUE(recording.Closed());
}

// The run's entry is written at once, also when no view ever comes up.
TEST(RecordingView, TheEventLogAndAnEarlyCloseNeedNoView) {
    std::vector<std::pair<std::string, bool>> written;
    RecordingView recording(
        [&](const std::string& Text, bool IsError) { written.emplace_back(Text, IsError); });
    recording.WriteEventLog("Cancelled by the User.", true);
    recording.CloseWindow();
    // No ReplayInto came before this, and the exact match also shows that CloseWindow adds no
    // entry of its own.
    EXPECT_EQ(written,
              (std::vector<std::pair<std::string, bool>>{{"Cancelled by the User.", true}}));
    EXPECT_TRUE(recording.Closed());
}

}  // namespace
}  // namespace qeva
