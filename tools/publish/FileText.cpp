/*
 * Reads and writes whole files through POSIX calls and raises failures with the path and errno's
 * text. Replacing a file means writing a sibling, flushing and closing it and then renaming it
 * over the target, so the path leads to the old content or the new. CreateFileText writes in place
 * instead and relies on O_EXCL to leave an existing file alone.
 */
#include "FileText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "util/UniqueHandle_posix.h"

namespace qeva::publish {

namespace {

// Reads errno, so nothing that may change it belongs between the failed call and this one.
[[noreturn]] void Fail(const std::string& What, const std::string& Path) {
    throw std::runtime_error(What + " " + Path + ": " + std::strerror(errno));
}

void WriteAll(int Handle, const std::string& Content, const std::string& Path) {
    std::size_t done = 0;
    while (done < Content.size()) {
        // write may take fewer bytes than it was offered, so each round goes on from done.
        const ssize_t wrote = ::write(Handle, Content.data() + done, Content.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("cannot write", Path);
        }
        done += static_cast<std::size_t>(wrote);
    }
}

}  // namespace

std::string ReadFileText(const std::string& Path) {
    UniqueFd file(::open(Path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.Valid()) {
        Fail("cannot read", Path);
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file.Get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("cannot read", Path);
        }
        if (got == 0) {
            return content;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

namespace {

void WriteThroughTemporary(const std::string& Path, const std::string& Content, unsigned Mode) {
    const std::string temporary = Path + ".qeva-publish.tmp";
    // O_EXCL makes an existing temporary an error. That throw comes before the try block, so a
    // file this call did not create is not unlinked.
    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Mode));
    if (!file.Valid()) {
        Fail("cannot create", temporary);
    }
    try {
        WriteAll(file.Get(), Content, temporary);
        // Flushed before the rename, so that the new name does not reach the disk ahead of its
        // content. Release gives up ownership, which keeps UniqueFd from closing the descriptor a
        // second time.
        if (::fsync(file.Get()) != 0 || ::close(file.Release()) != 0) {
            Fail("cannot write", temporary);
        }
        if (::rename(temporary.c_str(), Path.c_str()) != 0) {
            Fail("cannot replace", Path);
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

}  // namespace

void ReplaceFileText(const std::string& Path, const std::string& Content) {
    struct stat old {};
    // The file must exist already, unlike in WriteFileText, which falls back to 0644.
    if (::stat(Path.c_str(), &old) != 0) {
        Fail("cannot replace", Path);
    }
    // The mask drops the file type bits: 0100644 becomes 0644.
    WriteThroughTemporary(Path, Content, old.st_mode & 07777);
}

void WriteFileText(const std::string& Path, const std::string& Content) {
    struct stat old {};
    WriteThroughTemporary(Path, Content,
                          ::stat(Path.c_str(), &old) == 0 ? old.st_mode & 07777 : 0644);
}

void CreateFileText(const std::string& Path, const std::string& Content, unsigned Mode) {
    UniqueFd file(::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Mode));
    if (!file.Valid()) {
        Fail("cannot create", Path);
    }
    // The mode asked for, whatever the umask.
    if (::fchmod(file.Get(), Mode) != 0) {
        Fail("cannot set the permissions of", Path);
    }
    WriteAll(file.Get(), Content, Path);
    // Closed by hand because the destructor could not report a late write error.
    if (::close(file.Release()) != 0) {
        Fail("cannot write", Path);
    }
}

}  // namespace qeva::publish
