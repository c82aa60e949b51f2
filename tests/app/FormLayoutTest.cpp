#include "app/FormLayout.h"

#include <gtest/gtest.h>

namespace qeva::form {
namespace {

bool Same(const TRect& A, const TRect& B) {
    return A.Left == B.Left && A.Top == B.Top && A.Width == B.Width && A.Height == B.Height;
}

TEST(FormLayout, AnchorsKeepTheButtonAtTheBottomRightAndStretchTheBarAndMemo) {
    struct Case {
        const char* what;
        TControl control;
        int width, height;
        TRect expected;
    };
    const Case cases[] = {
        {"label at design size", kProgressLabel, 480, 280, {16, 16, 69, 16}},
        {"button folded", kCancelButton, 480, 112, {389, 72, 75, 25}},
        {"button wider and taller", kCancelButton, 600, 400, {509, 360, 75, 25}},
        {"bar wider", kProgressBar, 600, 400, {16, 40, 568, 13}},
        {"memo wider and taller", kEventLogMemo, 600, 400, {16, 80, 568, 264}},
        {"arrow never moves", kExpanderArrow, 600, 400, {16, 64, 12, 12}},
        {"memo never negative", kEventLogMemo, 20, 20, {16, 80, 0, 0}},
    };
    for (const auto& c : cases) {
        const TRect r = PlaceControl(c.control, c.width, c.height);
        EXPECT_TRUE(Same(r, c.expected))
            << c.what << ": " << r.Left << "," << r.Top << " " << r.Width << "x" << r.Height;
    }
}

TEST(FormLayout, TheMinimumUnfoldedSizeKeepsTheButtonClearOfTheArrowAndTheMemoVisible) {
    const TRect button = PlaceControl(kCancelButton, kMinimumUnfoldedWidth, kMinimumUnfoldedHeight);
    const TRect arrow = PlaceControl(kExpanderArrow, kMinimumUnfoldedWidth, kMinimumUnfoldedHeight);
    const TRect memo = PlaceControl(kEventLogMemo, kMinimumUnfoldedWidth, kMinimumUnfoldedHeight);
    EXPECT_GT(button.Top, arrow.Top + arrow.Height);
    EXPECT_GT(button.Left, arrow.Left + arrow.Width);
    EXPECT_GT(memo.Height, 0);
    EXPECT_GT(memo.Width, 0);
}

}  // namespace
}  // namespace qeva::form
