/*
 * Holds a file by an exclusive flock, and tests for such a hold by trying the same lock on a
 * second descriptor.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <stdexcept>

#include "HeldFile.h"

namespace qeva::test {

HeldFile::HeldFile(const std::string& Path) {
    // Deliberately without O_CLOEXEC.
    int fd = ::open(Path.c_str(), O_RDWR | O_CREAT, 0644);
    // Without LOCK_NB this waits while another holder has the lock.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        throw std::runtime_error("cannot hold " + Path);
    }
    Handle_ = static_cast<unsigned long long>(fd);
    Open_ = true;
}

void HeldFile::Close() {
    if (Open_) {
        ::close(static_cast<int>(Handle_));
        Open_ = false;
    }
}

bool CanHoldExclusively(const std::string& Path) {
    // Without O_CREAT a missing file counts as not holdable.
    int fd = ::open(Path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // The lock belongs to the open file, not the process, so a HeldFile in this same process
    // blocks it too.
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return held;
}

}  // namespace qeva::test
