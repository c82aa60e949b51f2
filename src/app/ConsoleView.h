#pragma once

#include <functional>
#include <string>

#include "app/MainView.h"
#include "core/OneShotTimer.h"

namespace qeva {

class RecordingView;
class TMainForm;

// The window drawn in a terminal: the status and a bar on one updating line,
// log lines as they arrive. Closing ends the message loop.
class ConsoleView final : public IMainView {
  public:
    ConsoleView();
    ~ConsoleView() override;

    void Attach(TMainForm& Form) { Form_ = &Form; }

    void SetProgressLabel(const std::string& Text) override;
    void SetBarMarquee(bool Marquee) override;
    void SetBarRange(std::int32_t Maximum) override;
    void SetBarPosition(std::int32_t Position) override;
    void SetButtonCaption(const std::string&) override {}
    void AppendLog(const std::string& Line) override;
    void SetFolded(bool) override {}
    void SetTaskbarState(TTaskbarState) override {}
    void SetTaskbarValue(std::int64_t, std::int64_t) override {}
    void WriteEventLog(const std::string& Text, bool IsError) override;
    void StartShutdownTimer(int IntervalMs) override;
    void CloseWindow() override;
    bool HasCloseButton() const override { return false; }

  private:
    void DrawStatus();
    void ClearStatus();

    TMainForm* Form_ = nullptr;
    bool Terminal_;
    bool StatusShown_ = false;
    std::string Label_ = "Verifying...";
    bool Marquee_ = false;
    std::int32_t Maximum_ = 100;
    std::int32_t Position_ = 0;
    OneShotTimer ShutdownTimer_;
};

// A run that waited for a window goes on in Terminal instead: what the
// controller said so far is shown there, and the message loop runs until the
// run ends. Returns the exit code.
int ContinueInTerminal(TMainForm& Form, RecordingView& Recording, ConsoleView& Terminal);

}  // namespace qeva
