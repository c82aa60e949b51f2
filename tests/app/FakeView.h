#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/MainView.h"

namespace qeva::test {

// Records what the controller tells the window to show.
class FakeView final : public IMainView {
  public:
    void SetProgressLabel(const std::string& Text) override {
        Label = Text;
        Labels.push_back(Text);
    }
    void SetBarMarquee(bool Value) override { Marquee = Value; }
    void SetBarRange(std::int32_t Value) override { Maximum = Value; }
    void SetBarPosition(std::int32_t Value) override { Position = Value; }
    void SetButtonCaption(const std::string& Caption) override { Button = Caption; }
    void AppendLog(const std::string& Line) override { Memo.push_back(Line); }
    void SetFolded(bool Value) override { Folded = Value; }
    void SetTaskbarState(TTaskbarState State) override { Taskbar.push_back(State); }
    void SetTaskbarValue(std::int64_t Completed, std::int64_t Total) override {
        TaskbarValue = {Completed, Total};
    }
    void WriteEventLog(const std::string& Text, bool IsError) override {
        EventLog.emplace_back(Text, IsError);
    }
    void StartShutdownTimer(int IntervalMs) override { TimerInterval = IntervalMs; }
    void CloseWindow() override { ++Closes; }
    bool HasCloseButton() const override { return CloseButton; }

    std::string Label = "Verifying...";
    std::vector<std::string> Labels;
    bool Marquee = false;
    std::int32_t Maximum = 100;
    std::int32_t Position = 0;
    std::string Button = "Cancel";
    std::vector<std::string> Memo;
    bool Folded = false;
    std::vector<TTaskbarState> Taskbar;
    std::pair<std::int64_t, std::int64_t> TaskbarValue{-1, -1};
    std::vector<std::pair<std::string, bool>> EventLog;
    int TimerInterval = -1;
    int Closes = 0;
    bool CloseButton = true;
};

}  // namespace qeva::test
