/*
 * Writes one syslog entry per call, passing the text through "%s" so its percent signs stay
 * literal.
 */
#include <syslog.h>

#include "desktop/EventLog.h"

namespace qeva {

bool WriteEventLogEntry(const std::string& Text, bool IsError) {
    openlog("QevaLauncher", LOG_PID, LOG_USER);
    syslog(IsError ? LOG_ERR : LOG_INFO, "%s", Text.c_str());
    closelog();
    return true;
}

}  // namespace qeva
