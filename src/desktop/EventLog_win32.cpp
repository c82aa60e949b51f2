#include <windows.h>

#include <memory>
#include <type_traits>

#include "desktop/EventLog.h"
#include "util/Text.h"
#include "util/WideText.h"

namespace qeva {

namespace {

struct EventSourceCloser {
    void operator()(HANDLE Source) const { DeregisterEventSource(Source); }
};
using EventSource = std::unique_ptr<std::remove_pointer_t<HANDLE>, EventSourceCloser>;

// The most characters one string of an event may hold.
constexpr std::size_t kLongestEventText = 31839;

}  // namespace

bool WriteEventLogEntry(const std::string& Text, bool IsError) {
    EventSource source(RegisterEventSourceW(nullptr, L"QevaLauncher"));
    if (!source) {
        return false;
    }
    // The system refuses a longer string, and the entry would be lost whole.
    std::wstring wide = Widen(KeepEndsOfLines(Text, kLongestEventText));
    LPCWSTR strings[] = {wide.c_str()};
    return ReportEventW(source.get(), IsError ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 0,
                        0, nullptr, 1, 0, strings, nullptr) != 0;
}

}  // namespace qeva
