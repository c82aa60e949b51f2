#pragma once

#include <string>

namespace qeva {

// One entry of the system event log under the source "QevaLauncher"
// (Windows: the Application log; Linux: syslog/journal). A text longer than
// one entry can hold keeps its first and its last lines (Windows: 31,839
// characters). True when the entry was written; a run goes on either way.
bool WriteEventLogEntry(const std::string& Text, bool IsError);

}  // namespace qeva
