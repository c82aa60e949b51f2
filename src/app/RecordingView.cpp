/*
 * Each view call becomes a closure that holds its arguments by value and goes to Forward, which
 * queues it while Target_ is null and runs it at once afterwards. ReplayInto empties the queue
 * into the real view and then sets Target_. Event log text, closing and the close-button question
 * bypass the queue, because they need an effect or an answer even without a target.
 */
#include "app/RecordingView.h"

#include <utility>

namespace qeva {

RecordingView::RecordingView(TEventLogWriter EventLogWriter)
    : EventLogWriter_(std::move(EventLogWriter)) {}

void RecordingView::ReplayInto(IMainView& Target) {
    std::vector<std::function<void(IMainView&)>> calls;
    // Swapping the queue into a local leaves Calls_ empty, so the recorded calls run once and the
    // loop never walks a vector that Forward could grow.
    calls.swap(Calls_);
    for (const auto& call : calls) {
        call(Target);
    }
    Target_ = &Target;
}

void RecordingView::Forward(std::function<void(IMainView&)> Call) {
    if (Target_ != nullptr) {
        Call(*Target_);
    } else {
        Calls_.push_back(std::move(Call));
    }
}

void RecordingView::SetProgressLabel(const std::string& Text) {
    Forward([Text](IMainView& View) { View.SetProgressLabel(Text); });
}

void RecordingView::SetBarMarquee(bool Marquee) {
    Forward([Marquee](IMainView& View) { View.SetBarMarquee(Marquee); });
}

void RecordingView::SetBarRange(std::int32_t Maximum) {
    Forward([Maximum](IMainView& View) { View.SetBarRange(Maximum); });
}

void RecordingView::SetBarPosition(std::int32_t Position) {
    Forward([Position](IMainView& View) { View.SetBarPosition(Position); });
}

void RecordingView::SetButtonCaption(const std::string& Caption) {
    Forward([Caption](IMainView& View) { View.SetButtonCaption(Caption); });
}

void RecordingView::AppendLog(const std::string& Line) {
    Forward([Line](IMainView& View) { View.AppendLog(Line); });
}

void RecordingView::SetFolded(bool Folded) {
    Forward([Folded](IMainView& View) { View.SetFolded(Folded); });
}

void RecordingView::SetTaskbarState(TTaskbarState State) {
    Forward([State](IMainView& View) { View.SetTaskbarState(State); });
}

void RecordingView::SetTaskbarValue(std::int64_t Completed, std::int64_t Total) {
    Forward([Completed, Total](IMainView& View) { View.SetTaskbarValue(Completed, Total); });
}

void RecordingView::WriteEventLog(const std::string& Text, bool IsError) {
    EventLogWriter_(Text, IsError);
}

void RecordingView::StartShutdownTimer(int IntervalMs) {
    Forward([IntervalMs](IMainView& View) { View.StartShutdownTimer(IntervalMs); });
}

void RecordingView::CloseWindow() {
    // A close is not queued: before a target exists it shows only in Closed_, so code that brings
    // up a view has to ask Closed() first.
    Closed_ = true;
    if (Target_ != nullptr) {
        Target_->CloseWindow();
    }
}

bool RecordingView::HasCloseButton() const {
    return Target_ == nullptr || Target_->HasCloseButton();
}

}  // namespace qeva
