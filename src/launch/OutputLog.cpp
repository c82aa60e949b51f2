#include "launch/OutputLog.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/Logger.h"
#include "launch/CommandText.h"

namespace qeva {

namespace {

bool IsLineEnd(char c) {
    return c == '\n' || c == '\r';
}

// The length of the text up to its last line end; a CR at the very end may
// still get its LF, so it does not count yet.
std::size_t CompleteLength(std::string_view text) {
    for (std::size_t i = text.size(); i > 0; --i) {
        char c = text[i - 1];
        if (c == '\n' || (c == '\r' && i < text.size())) {
            return i;
        }
    }
    return 0;
}

}  // namespace

OutputLog::OutputLog(TProcess& AProcess, std::string APath)
    : process_(AProcess), path_(std::move(APath)) {}

void OutputLog::Pass() {
    Read(false);
}

void OutputLog::Finish() {
    Read(true);
    if (skipping_) {
        LogTail();
    }
}

void OutputLog::Read(bool final) {
    if (skipping_) {
        return;
    }
    std::size_t room = kLoggedOutputLimit - logged_;
    // One byte more than fits tells that the output has outgrown the log.
    held_ += process_.ReadOutput(room + 1 - held_.size());
    if (held_.size() > room) {
        skipping_ = true;
        return;
    }
    std::size_t end = final ? held_.size() : CompleteLength(held_);
    if (end == 0 && held_.size() >= kLongestHeldLine) {
        end = held_.size();
    }
    if (end > 0) {
        Log.Add(OutputLines(std::string_view(held_).substr(0, end)));
        logged_ += end;
        loggedEnd_ += static_cast<std::int64_t>(end);
        held_.erase(0, end);
    }
}

void OutputLog::LogTail() {
    // A file emptied meanwhile (a new launch) has nothing more to give.
    std::int64_t size = std::max(process_.OutputSize(), loggedEnd_);
    auto room = static_cast<std::int64_t>(kLoggedOutputLimit - logged_);
    std::int64_t tailStart = loggedEnd_;
    std::string tail;
    if (size - loggedEnd_ > room) {
        // The byte before the tail tells whether it begins a line; a
        // line cut in two is left out whole.
        process_.SeekOutput(size - room - 1);
        tail = process_.ReadOutput(static_cast<std::size_t>(room + 1));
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
        process_.SeekOutput(loggedEnd_);
        tail = process_.ReadOutput(static_cast<std::size_t>(size - loggedEnd_));
    }
    if (tailStart > loggedEnd_) {
        Log.Add("... " + std::to_string(tailStart - loggedEnd_) +
                " bytes of the application's output left out; all of it is in " + path_);
    }
    if (!tail.empty()) {
        Log.Add(OutputLines(tail));
    }
}

}  // namespace qeva
