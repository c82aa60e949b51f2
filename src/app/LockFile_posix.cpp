#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "app/LockFile.h"

namespace qeva {

namespace {

class PosixLockFile final : public TLockFile {
  public:
    PosixLockFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~PosixLockFile() override { Release(); }

    void Release() override {
        if (fd_ < 0) {
            return;
        }
        // Unlinked while still locked: an instance that opens the path after
        // this point makes a new file instead of sharing the old one.
        ::unlink(path_.c_str());
        ::close(fd_);
        fd_ = -1;
    }

  private:
    std::string path_;
    int fd_;
};

std::runtime_error LockError(const std::string& path, int error) {
    return std::runtime_error("Unable to lock \"" + path + "\": " + std::strerror(error));
}

}  // namespace

std::unique_ptr<TLockFile> TLockFile::Open(const std::string& Path) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Never through a symbolic link: truncating would empty the file it
        // points to. A link of that name is replaced by a file of our own.
        int fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno == ELOOP) {
            if (::unlink(Path.c_str()) != 0 && errno != ENOENT) {
                throw LockError(Path, errno);
            }
            fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        }
        if (fd < 0) {
            throw LockError(Path, errno);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int error = errno;
            ::close(fd);
            throw LockError(Path, error);
        }
        // The holder before us may have unlinked the file between our open
        // and our lock; then the lock is on a file nobody else can see.
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd, &opened) == 0 && ::lstat(Path.c_str(), &named) == 0 &&
            opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
            if (::ftruncate(fd, 0) != 0) {
                int error = errno;
                ::close(fd);
                throw LockError(Path, error);
            }
            return std::make_unique<PosixLockFile>(Path, fd);
        }
        ::close(fd);
    }
    throw LockError(Path, EAGAIN);
}

}  // namespace qeva
