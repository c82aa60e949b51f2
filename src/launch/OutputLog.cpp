#include "launch/OutputLog.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/Logger.h"
#include "launch/CommandText.h"

namespace qeva {

namespace {

bool IsLineEnd(char C) {
    return C == '\n' || C == '\r';
}

// The length of the text up to its last line end; a CR at the very end may
// still get its LF, so it does not count yet.
std::size_t CompleteLength(std::string_view Text) {
    for (std::size_t i = Text.size(); i > 0; --i) {
        char c = Text[i - 1];
        if (c == '\n' || (c == '\r' && i < Text.size())) {
            return i;
        }
    }
    return 0;
}

}  // namespace

OutputLog::OutputLog(TProcess& AProcess, std::string APath)
    : Process_(AProcess), Path_(std::move(APath)) {}

void OutputLog::Pass() {
    Read(false);
}

void OutputLog::Finish() {
    Read(true);
    if (Skipping_) {
        LogTail();
    }
}

void OutputLog::Read(bool Final) {
    if (Skipping_) {
        return;
    }
    std::size_t room = kLoggedOutputLimit - Logged_;
    // One byte more than fits tells that the output has outgrown the log.
    Held_ += Process_.ReadOutput(room + 1 - Held_.size());
    if (Held_.size() > room) {
        Skipping_ = true;
        return;
    }
    std::size_t end = Final ? Held_.size() : CompleteLength(Held_);
    if (end == 0 && Held_.size() >= kLongestHeldLine) {
        end = Held_.size();
    }
    if (end > 0) {
        Log.Add(OutputLines(std::string_view(Held_).substr(0, end)));
        Logged_ += end;
        LoggedEnd_ += static_cast<std::int64_t>(end);
        Held_.erase(0, end);
    }
}

void OutputLog::LogTail() {
    // A file emptied meanwhile (a new launch) has nothing more to give.
    std::int64_t size = std::max(Process_.OutputSize(), LoggedEnd_);
    auto room = static_cast<std::int64_t>(kLoggedOutputLimit - Logged_);
    std::int64_t tailStart = LoggedEnd_;
    std::string tail;
    if (size - LoggedEnd_ > room) {
        // The byte before the tail tells whether it begins a line; a
        // line cut in two is left out whole.
        Process_.SeekOutput(size - room - 1);
        tail = Process_.ReadOutput(static_cast<std::size_t>(room + 1));
        std::size_t start = 1;
        if (!tail.empty() && !IsLineEnd(tail.front())) {
            std::size_t lineEnd = tail.find_first_of("\r\n");
            start = lineEnd == std::string::npos ? 1 : lineEnd + 1;
        }
        if (start < tail.size() && tail[start - 1] == '\r' && tail[start] == '\n') {
            ++start;
        }
        start = std::min(start, tail.size());
        tail.erase(0, start);
        tailStart = size - room - 1 + static_cast<std::int64_t>(start);
    } else {
        Process_.SeekOutput(LoggedEnd_);
        tail = Process_.ReadOutput(static_cast<std::size_t>(size - LoggedEnd_));
    }
    if (tailStart > LoggedEnd_) {
        Log.Add("... " + std::to_string(tailStart - LoggedEnd_) +
                " bytes of the application's output left out; all of it is in " + Path_);
    }
    if (!tail.empty()) {
        Log.Add(OutputLines(tail));
    }
}

}  // namespace qeva
