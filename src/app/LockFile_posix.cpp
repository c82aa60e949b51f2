#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "app/LockFile.h"
#include "util/UniqueHandle_posix.h"

namespace qeva {

namespace {

class PosixLockFile final : public TLockFile {
  public:
    PosixLockFile(std::string Path, UniqueFd Fd) : Path_(std::move(Path)), Fd_(std::move(Fd)) {}
    ~PosixLockFile() override { Release(); }

    void Release() override {
        if (!Fd_.Valid()) {
            return;
        }
        // Unlinked while still locked: an instance that opens the path after
        // this point makes a new file instead of sharing the old one.
        ::unlink(Path_.c_str());
        Fd_.Reset();
    }

  private:
    std::string Path_;
    UniqueFd Fd_;
};

std::runtime_error LockError(const std::string& Path, int Error) {
    return std::runtime_error("Unable to lock \"" + Path + "\": " + std::strerror(Error));
}

}  // namespace

std::unique_ptr<TLockFile> TLockFile::Open(const std::string& Path) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Never through a symbolic link: truncating would empty the file it
        // points to. A link of that name is replaced by a file of our own.
        UniqueFd fd(::open(Path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.Valid() && errno == ELOOP) {
            if (::unlink(Path.c_str()) != 0 && errno != ENOENT) {
                throw LockError(Path, errno);
            }
            fd.Reset(
                ::open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        }
        if (!fd.Valid()) {
            throw LockError(Path, errno);
        }
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
            throw LockError(Path, errno);
        }
        // The holder before us may have unlinked the file between our open
        // and our lock; then the lock is on a file nobody else can see.
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd.Get(), &opened) == 0 && ::lstat(Path.c_str(), &named) == 0 &&
            opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
            if (::ftruncate(fd.Get(), 0) != 0) {
                throw LockError(Path, errno);
            }
            return std::make_unique<PosixLockFile>(Path, std::move(fd));
        }
    }
    throw LockError(Path, EAGAIN);
}

}  // namespace qeva
