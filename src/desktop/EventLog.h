#pragma once

#include <string>

namespace qeva {

// One entry of the system event log under the source "QevaLauncher"
// (Windows: the Application log; Linux: syslog/journal). Errors while
// writing are ignored.
void WriteEventLogEntry(const std::string& Text, bool IsError);

}  // namespace qeva
