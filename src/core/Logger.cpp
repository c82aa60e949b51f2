#include "core/Logger.h"

#include <utility>

#include "core/MainThread.h"

namespace qeva {

TLog Log;

void TLog::Add(std::string Line) {
    TSynchronizedAddPayload payload{std::move(Line)};
    if (IsMainThread()) {
        AppendLine(std::move(payload));
        return;
    }
    MainQueue().Post(guard_.Token(), [this, payload = std::move(payload)]() mutable {
        AppendLine(std::move(payload));
    });
}

void TLog::AppendLine(TSynchronizedAddPayload Payload) {
    lines_.push_back(std::move(Payload.Line));
    if (OnAdd) {
        OnAdd(*this, lines_.back());
    }
}

std::string TLog::TakeText() {
    std::string text;
    for (const auto& line : lines_) {
        text += line;
        text += "\r\n";
    }
    lines_.clear();
    return text;
}

}  // namespace qeva
