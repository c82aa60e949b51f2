/*
 * Creates symbolic links and FIFOs, reporting failure as false, and frees a reader waiting on a
 * FIFO.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "support/TestLinks.h"

namespace qeva::test {

bool MakeFileLink(const std::filesystem::path& Target, const std::filesystem::path& Link) {
    std::error_code error;
    std::filesystem::create_symlink(Target, Link, error);
    return !error;
}

bool MakeFifo(const std::filesystem::path& Path) {
    return ::mkfifo(Path.c_str(), 0600) == 0;
}

void ReleaseFifoReader(const std::filesystem::path& Path) {
    // Without O_NONBLOCK this would wait for a reader; with it, the open fails at once when there
    // is none.
    const int fd = ::open(Path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
    }
}

}  // namespace qeva::test
