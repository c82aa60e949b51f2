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
    MainQueue().Post(Guard_.Token(), [this, payload = std::move(payload)]() mutable {
        AppendLine(std::move(payload));
    });
}

void TLog::AppendLine(TSynchronizedAddPayload Payload) {
    Lines_.push_back(std::move(Payload.Line));
    if (OnAdd) {
        OnAdd(*this, Lines_.back());
    }
}

std::string TLog::TakeText() {
    std::string text;
    for (const auto& line : Lines_) {
        text += line;
        text += "\r\n";
    }
    Lines_.clear();
    return text;
}

}  // namespace qeva
