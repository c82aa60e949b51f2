#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <stdexcept>

#include "HeldFile.h"

namespace qeva::test {

HeldFile::HeldFile(const std::string& Path) {
    // Deliberately without O_CLOEXEC.
    int fd = ::open(Path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        throw std::runtime_error("cannot hold " + Path);
    }
    handle_ = static_cast<unsigned long long>(fd);
    open_ = true;
}

void HeldFile::Close() {
    if (open_) {
        ::close(static_cast<int>(handle_));
        open_ = false;
    }
}

bool CanHoldExclusively(const std::string& Path) {
    int fd = ::open(Path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return held;
}

}  // namespace qeva::test
