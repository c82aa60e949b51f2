/*
 * Reads the process's resource usage and turns each pair of seconds and microseconds into
 * fractional seconds.
 */
#include <sys/resource.h>

#include "CpuTime.h"

namespace qeva::bench {

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& T) { return T.tv_sec + T.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace qeva::bench
