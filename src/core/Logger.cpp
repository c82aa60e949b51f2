/*
 * Gathers log lines in a list kept to the main thread, which is why it has no lock. Main-thread
 * calls append directly; workers post to the main queue under the log's guard token, by which
 * TakeQueuedLines later finds those posts.
 */
#include "core/Logger.h"

#include <exception>
#include <utility>

#include "core/MainThread.h"

namespace qeva {

TLog Log;

void TLog::Add(std::string Line) {
    TSynchronizedAddPayload payload{std::move(Line)};
    // Skips the queue, so this line lands ahead of worker lines still waiting there.
    if (IsMainThread()) {
        AppendLine(std::move(payload));
        return;
    }
    MainQueue().Post(Guard_.Token(), [this, payload = std::move(payload)]() mutable {
        AppendLine(std::move(payload));
    });
}

void TLog::AddWithEvent(std::string Line, std::weak_ptr<void> EventOwner,
                        std::function<void()> Event, bool EventFirst) {
    auto deliver = [this, EventOwner = std::move(EventOwner), Event = std::move(Event),
                    EventFirst](std::string Text) {
        const auto raise = [&] {
            // Tested at delivery, so an owner destroyed while the post waited gets no event.
            if (!EventOwner.expired()) {
                Event();
            }
        };
        if (!EventFirst) {
            AppendLine({std::move(Text)});
            raise();
            return;
        }
        // An event that fails must not take its line with it.
        std::exception_ptr error;
        try {
            raise();
        } catch (...) {
            error = std::current_exception();
        }
        AppendLine({std::move(Text)});
        if (error) {
            std::rethrow_exception(error);
        }
    };
    if (IsMainThread()) {
        deliver(std::move(Line));
        return;
    }
    MainQueue().Post(Guard_.Token(),
                     [deliver = std::move(deliver), Text = std::move(Line)]() mutable {
                         deliver(std::move(Text));
                     });
}

void TLog::AppendLine(TSynchronizedAddPayload Payload) {
    Lines_.push_back(std::move(Payload.Line));
    if (OnAdd) {
        // The reference points into Lines_: a handler that adds a line or calls TakeText must not
        // use it afterwards.
        OnAdd(*this, Lines_.back());
    }
}

void TLog::TakeQueuedLines() {
    CheckMainThread();
    MainQueue().ProcessPendingOf(Guard_.Token());
}

// Lines "a" and "b" give "a\r\nb\r\n"; an empty log gives an empty string.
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
