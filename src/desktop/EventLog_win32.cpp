#include <windows.h>

#include <memory>
#include <type_traits>

#include "desktop/EventLog.h"
#include "util/WideText.h"

namespace qeva {

namespace {

struct EventSourceCloser {
    void operator()(HANDLE source) const { DeregisterEventSource(source); }
};
using EventSource = std::unique_ptr<std::remove_pointer_t<HANDLE>, EventSourceCloser>;

}  // namespace

void WriteEventLogEntry(const std::string& Text, bool IsError) {
    EventSource source(RegisterEventSourceW(nullptr, L"QevaLauncher"));
    if (!source) {
        return;
    }
    std::wstring wide = Widen(Text);
    LPCWSTR strings[] = {wide.c_str()};
    ReportEventW(source.get(), IsError ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 0, 0,
                 nullptr, 1, 0, strings, nullptr);
}

}  // namespace qeva
