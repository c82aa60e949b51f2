/*
 * Shows a run's progress as one terminal line that is erased and redrawn in place, with log lines
 * scrolling above it. The label, marquee and position setters store their value and call
 * DrawStatus, which rebuilds the whole line from the stored fields; ClearStatus removes it before
 * other output. When standard output is no terminal the line is never drawn, and labels are
 * written as plain lines instead. ContinueInTerminal attaches the form, replays what was recorded
 * and then runs the message loop.
 */
#include "app/ConsoleView.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "app/Console.h"
#include "app/MainForm.h"
#include "app/RecordingView.h"
#include "app/ViewEvent.h"
#include "core/MainLoop.h"
#include "desktop/EventLog.h"

namespace qeva {

namespace {

constexpr int kBarWidth = 30;

// The memo shows a line break inside a line as a break; so does the terminal.
std::string TerminalLines(const std::string& Line) {
    // Drops only the '\r' of a "\r\n" pair: "a\r\nb" becomes "a\nb\n", while a lone '\r' is kept.
    std::string out;
    for (std::size_t i = 0; i < Line.size(); ++i) {
        if (Line[i] == '\r' && i + 1 < Line.size() && Line[i + 1] == '\n') {
            continue;
        }
        out += Line[i];
    }
    return out + "\n";
}

}  // namespace

ConsoleView::ConsoleView() : Terminal_(StdoutIsTerminal()) {}

ConsoleView::~ConsoleView() {
    ClearStatus();
}

void ConsoleView::SetProgressLabel(const std::string& Text) {
    Label_ = Text;
    if (!Terminal_) {
        WriteStdout("[" + Text + "]\n");
    }
    DrawStatus();
}

void ConsoleView::SetBarMarquee(bool Marquee) {
    Marquee_ = Marquee;
    DrawStatus();
}

void ConsoleView::SetBarRange(std::int32_t Maximum) {
    // Not redrawn here: the new range shows with the next DrawStatus.
    Maximum_ = Maximum;
}

void ConsoleView::SetBarPosition(std::int32_t Position) {
    Position_ = Position;
    DrawStatus();
}

void ConsoleView::AppendLog(const std::string& Line) {
    // The status line ends without a line break, so log text would run on behind it unless it is
    // erased first.
    ClearStatus();
    WriteStdout(TerminalLines(Line));
    DrawStatus();
}

void ConsoleView::WriteEventLog(const std::string& Text, bool IsError) {
    WriteEventLogEntry(Text, IsError);
}

void ConsoleView::StartShutdownTimer(int IntervalMs) {
    ShutdownTimer_.Start(std::chrono::milliseconds(IntervalMs),
                         [this] { DispatchViewEvent(Form_, TViewEvent::veShutdownTimerTimer); });
}

void ConsoleView::CloseWindow() {
    ClearStatus();
    QuitMessageLoop();
}

void ConsoleView::DrawStatus() {
    if (!Terminal_) {
        return;
    }
    // Appended piece by piece: GCC 12 warns falsely on chains of
    // "literal" + temporary strings at -O3.
    std::string line = "\r\x1b[2K";
    line.append(Label_).append(" [");
    if (Marquee_) {
        line.append(kBarWidth, '~').append("]");
    } else {
        // Widened to 64 bits before multiplying, so large positions cannot overflow. Position 45
        // of 100 gives 45 * 30 / 100 = 13 marks and 45%; a maximum of 0 gives an empty bar.
        long long filled =
            Maximum_ > 0 ? static_cast<long long>(Position_) * kBarWidth / Maximum_ : 0;
        // Keeps both repeat counts below from going negative before they are cast to an unsigned
        // size.
        filled = std::max(0LL, std::min<long long>(filled, kBarWidth));
        long long percent = Maximum_ > 0 ? static_cast<long long>(Position_) * 100 / Maximum_ : 0;
        line.append(static_cast<std::size_t>(filled), '#')
            .append(static_cast<std::size_t>(kBarWidth - filled), '.')
            .append("] ")
            .append(std::to_string(percent))
            .append("%");
    }
    WriteStdout(line);
    StatusShown_ = true;
}

void ConsoleView::ClearStatus() {
    if (StatusShown_) {
        WriteStdout("\r\x1b[2K");
        StatusShown_ = false;
    }
}

int ContinueInTerminal(TMainForm& Form, RecordingView& Recording, ConsoleView& Terminal) {
    // Attached before the replay, because a shutdown timer started by it reports to Form_.
    Terminal.Attach(Form);
    Recording.ReplayInto(Terminal);
    // A run that failed while the window was awaited stayed open for the
    // window's "Close" button; the terminal has none and ends with the run.
    if (Form.State() == rsAborted) {
        DispatchViewEvent(&Form, TViewEvent::veCancelButtonClick);
    }
    if (!Recording.Closed()) {
        RunMessageLoop();
    }
    return Form.State() == rsDone ? 0 : 1;
}

}  // namespace qeva
