#pragma once

#include <cstdint>
#include <string>

#include "desktop/TaskbarState.h"

namespace qeva {

// What the launcher window shows. The controller (TMainForm) decides; a view
// only sets texts, bar values and the fold state. Main thread only.
class IMainView {
  public:
    virtual ~IMainView() = default;

    virtual void SetProgressLabel(const std::string& Text) = 0;
    // Marquee: the animated bar used until anything can be measured.
    virtual void SetBarMarquee(bool Marquee) = 0;
    virtual void SetBarRange(std::int32_t Maximum) = 0;
    virtual void SetBarPosition(std::int32_t Position) = 0;
    virtual void SetButtonCaption(const std::string& Caption) = 0;
    // Appends one log line to the memo and shows its end.
    virtual void AppendLog(const std::string& Line) = 0;
    // Folded: arrow right, memo hidden, fixed 480 by 112; unfolded: arrow
    // down, memo shown, resizable, height 280. The top edge stays put.
    virtual void SetFolded(bool Folded) = 0;
    virtual void SetTaskbarState(TTaskbarState State) = 0;
    virtual void SetTaskbarValue(std::int64_t Completed, std::int64_t Total) = 0;
    virtual void WriteEventLog(const std::string& Text, bool IsError) = 0;
    // Calls TMainForm::ShutdownTimerTimer once after the interval.
    virtual void StartShutdownTimer(int IntervalMs) = 0;
    // Destroys the window after the controller agreed to close.
    virtual void CloseWindow() = 0;
    // A window stays open after a failure until the user presses "Close",
    // so that the log can be read; a view without that button (a terminal,
    // which already shows the log) is closed right after the failure.
    virtual bool HasCloseButton() const = 0;
};

}  // namespace qeva
