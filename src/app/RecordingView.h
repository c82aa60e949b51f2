#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/MainView.h"

namespace qeva {

// The controller's view while the real one is still coming up (the toolkit
// starts while the run already goes on): it keeps every call in order and
// replays them into whichever view comes up, the window or the terminal, and
// from then on passes each call straight through. Main thread only.
class RecordingView final : public IMainView {
  public:
    using TEventLogWriter = std::function<void(const std::string& Text, bool IsError)>;

    // The run's log entry does not wait for a view: it is written even when
    // none ever comes up (a run closed while the toolkit started).
    explicit RecordingView(TEventLogWriter EventLogWriter);

    // Every call so far goes to Target, in order; later ones go straight to
    // it. Target outlives every later call.
    void ReplayInto(IMainView& Target);
    // The controller closed the view: before a target came, no view needs to
    // come up any more.
    bool Closed() const { return Closed_; }

    void SetProgressLabel(const std::string& Text) override;
    void SetBarMarquee(bool Marquee) override;
    void SetBarRange(std::int32_t Maximum) override;
    void SetBarPosition(std::int32_t Position) override;
    void SetButtonCaption(const std::string& Caption) override;
    void AppendLog(const std::string& Line) override;
    void SetFolded(bool Folded) override;
    void SetTaskbarState(TTaskbarState State) override;
    void SetTaskbarValue(std::int64_t Completed, std::int64_t Total) override;
    void WriteEventLog(const std::string& Text, bool IsError) override;
    void StartShutdownTimer(int IntervalMs) override;
    void CloseWindow() override;
    // Before a target: the window that is expected keeps a failed run open.
    bool HasCloseButton() const override;

  private:
    void Forward(std::function<void(IMainView&)> Call);

    TEventLogWriter EventLogWriter_;
    IMainView* Target_ = nullptr;
    std::vector<std::function<void(IMainView&)>> Calls_;
    bool Closed_ = false;
};

}  // namespace qeva
