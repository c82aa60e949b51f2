/*
 * Sums the process's kernel and user times as Windows reports them, or gives 0 when the query
 * fails.
 */
#include <windows.h>

#include "CpuTime.h"

namespace qeva::bench {

double ProcessCpuSeconds() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        return 0;
    }
    // The two halves form a count of 100 ns units, 10,000,000 to the second.
    auto seconds = [](const FILETIME& T) {
        return ((static_cast<unsigned long long>(T.dwHighDateTime) << 32) | T.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

}  // namespace qeva::bench
