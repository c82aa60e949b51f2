#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "ProcessProbe.h"
#include "util/UniqueHandle_posix.h"

namespace qeva::test {

bool WaitForProcessEnd(unsigned long long Id, std::chrono::milliseconds Timeout) {
    // A process descriptor becomes readable when the process ends, even
    // while it waits, a zombie, for a parent that does not reap it.
    const UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(Id), 0)));
    if (!process.Valid()) {
        return errno == ESRCH;  // gone and reaped; otherwise it cannot be watched
    }
    pollfd ended{process.Get(), POLLIN, 0};
    return ::poll(&ended, 1, static_cast<int>(Timeout.count())) > 0;
}

void EndProcess(unsigned long long Id) {
    ::kill(static_cast<pid_t>(Id), SIGKILL);
}

}  // namespace qeva::test
