#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "util/FileIo.h"

namespace qeva {

namespace {

std::string Describe(const char* What, const std::string& Path, int Error) {
    return std::string(What) + " \"" + Path + "\". " + std::strerror(Error);
}

// Deeper than any tree a run makes; a deeper one is left where it is rather
// than risk the stack.
constexpr int kDeepestRemoval = 256;

struct DirCloser {
    void operator()(DIR* Directory) const { ::closedir(Directory); }
};

// Empties the directory open as Directory. Entries are reached only through
// their parent's descriptor, and directories are opened without following a
// link, so that no link swapped in leads the removal elsewhere. False when
// something stays.
bool EmptyDirectory(UniqueFileHandle Directory, int Depth) {
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(static_cast<int>(Directory.Get())));
    if (!dir) {
        return false;
    }
    Directory.Release();  // the stream's now
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    const int parent = ::dirfd(dir.get());
    bool emptied = true;
    for (const std::string& name : names) {
        if (::unlinkat(parent, name.c_str(), 0) == 0) {
            continue;
        }
        UniqueFileHandle child(
            Depth < kDeepestRemoval
                ? ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                : -1);
        if (!child.Valid() || !EmptyDirectory(std::move(child), Depth + 1) ||
            ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
            emptied = false;
        }
    }
    return emptied;
}

// A new file of its own (never through a link): its descriptor, or -1 when
// the name is taken. Raises EInOutError for any other failure.
int CreateExclusive(const std::string& Path, mode_t Mode) {
    const int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, Mode);
    if (fd < 0 && errno != EEXIST) {
        throw EInOutError(Describe("Cannot create file", Path, errno));
    }
    return fd;
}

// Reads until Size bytes or the end of the file, through ReadSome(Into,
// Want, Done) that makes one read system call.
template <class ReadSome>
std::size_t ReadFully(void* Buffer, std::size_t Size, const ReadSome& Read,
                      const std::string& Path) {
    char* bytes = static_cast<char*>(Buffer);
    std::size_t done = 0;
    while (done < Size) {
        const ssize_t n = Read(bytes + done, Size - done, done);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw EInOutError(Describe("Cannot read file", Path, errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Opens an existing regular file with Flags into Handle, never through a
// link.
bool OpenExistingPlain(const std::string& Path, int Flags, UniqueFileHandle& Handle,
                       std::string& OpenedPath) {
    const int fd = ::open(Path.c_str(), Flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    UniqueFileHandle file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    Handle = std::move(file);
    OpenedPath = Path;
    return true;
}

}  // namespace

void FileHandleTraits::Close(Handle File) {
    ::close(static_cast<int>(File));
}

bool InputFile::Open(const std::string& Path) {
    // Not blocking: a FIFO put where a file is expected must not stall the
    // open; it is no regular file, so it is never read.
    const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    Handle_.Reset(fd);
    Path_ = Path;
    OpenedSize_ = -1;
    return true;
}

PlainOpen InputFile::OpenPlain(const std::string& Path) {
    // A link at the end of the path fails the open (ELOOP) instead of being
    // followed; the status of what did open tells the rest.
    const int fd =
        Path.empty() ? -1 : ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || Path.empty()) {
            return PlainOpen::NoFile;
        }
        return IsPlainFile(Path) ? PlainOpen::Unreadable : PlainOpen::NoFile;
    }
    UniqueFileHandle handle(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return PlainOpen::NoFile;
    }
    Handle_ = std::move(handle);
    Path_ = Path;
    OpenedSize_ = static_cast<std::int64_t>(info.st_size);
    return PlainOpen::Opened;
}

std::int64_t InputFile::Size() const {
    if (OpenedSize_ >= 0) {
        return OpenedSize_;
    }
    struct stat info {};
    if (::fstat(static_cast<int>(Handle_.Get()), &info) != 0 || !S_ISREG(info.st_mode)) {
        return -1;
    }
    return static_cast<std::int64_t>(info.st_size);
}

std::size_t InputFile::Read(void* Buffer, std::size_t Size) {
    return ReadFully(
        Buffer, Size,
        [this](char* Into, std::size_t Want, std::size_t) {
            return ::read(static_cast<int>(Handle_.Get()), Into, Want);
        },
        Path_);
}

std::size_t InputFile::ReadSome(void* Buffer, std::size_t Size) {
    for (;;) {
        ssize_t n = ::read(static_cast<int>(Handle_.Get()), Buffer, Size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            throw EInOutError(Describe("Cannot read file", Path_, errno));
        }
    }
}

std::size_t InputFile::ReadAt(std::uint64_t Offset, void* Buffer, std::size_t Size) {
    return ReadFully(
        Buffer, Size,
        [this, Offset](char* Into, std::size_t Want, std::size_t Done) {
            return ::pread(static_cast<int>(Handle_.Get()), Into, Want,
                           static_cast<off_t>(Offset + Done));
        },
        Path_);
}

bool OutputFile::CreateNew(const std::string& Path) {
    Close();
    return Adopt(CreateExclusive(Path, 0666), Path);
}

bool OutputFile::CreateNewForOwner(const std::string& Path) {
    Close();
    return Adopt(CreateExclusive(Path, 0600), Path);
}

void RestrictDirectoryToOwner(const std::string& Dir) {
    const UniqueFileHandle dir(
        ::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.Valid() || ::fchmod(static_cast<int>(dir.Get()), 0700) != 0) {
        throw EInOutError(Describe("Cannot restrict the access to", Dir, errno));
    }
}

bool OutputFile::CreateNewWithModeOf(const std::string& Path, const std::string& Model) {
    struct stat model {};
    if (::stat(Model.c_str(), &model) != 0 || !S_ISREG(model.st_mode)) {
        return CreateNew(Path);
    }
    Close();
    // Private until it has the model's mode, which the umask must not narrow.
    const int fd = CreateExclusive(Path, 0600);
    if (!Adopt(fd, Path)) {
        return false;
    }
    if (::fchmod(fd, model.st_mode & 07777) != 0) {
        const int error = errno;
        Handle_.Reset();
        ::unlink(Path.c_str());
        throw EInOutError(Describe("Cannot set the mode of", Path, error));
    }
    return true;
}

bool OutputFile::OpenToAppend(const std::string& Path) {
    Close();
    return OpenExistingPlain(Path, O_WRONLY | O_APPEND, Handle_, Path_);
}

bool OutputFile::OpenToWrite(const std::string& Path) {
    Close();
    return OpenExistingPlain(Path, O_WRONLY, Handle_, Path_);
}

void OutputFile::WriteAt(std::uint64_t Offset, const void* Data, std::size_t Size) {
    const char* bytes = static_cast<const char*>(Data);
    while (Size > 0) {
        const ssize_t n =
            ::pwrite(static_cast<int>(Handle_.Get()), bytes, Size, static_cast<off_t>(Offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw EInOutError(Describe("Cannot write file", Path_, errno));
        }
        bytes += n;
        Offset += static_cast<std::uint64_t>(n);
        Size -= static_cast<std::size_t>(n);
    }
}

void OutputFile::Write(const void* Data, std::size_t Size) {
    const char* bytes = static_cast<const char*>(Data);
    while (Size > 0) {
        ssize_t n = ::write(static_cast<int>(Handle_.Get()), bytes, Size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw EInOutError(Describe("Cannot write file", Path_, errno));
        }
        bytes += n;
        Size -= static_cast<std::size_t>(n);
    }
}

void OutputFile::Close() {
    if (!Handle_.Valid()) {
        return;
    }
    // Closed here, not by the owner, so that a failing close is reported.
    const int fd = static_cast<int>(Handle_.Release());
    if (::close(fd) != 0) {
        throw EInOutError(Describe("Cannot write file", Path_, errno));
    }
}

void OutputFile::Flush() {
    if (Handle_.Valid() && ::fsync(static_cast<int>(Handle_.Get())) != 0) {
        throw EInOutError(Describe("Cannot write file", Path_, errno));
    }
}

void OutputFile::StartWriteback() {
    if (Handle_.Valid()) {
        ::sync_file_range(static_cast<int>(Handle_.Get()), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

bool DeleteFileByName(const std::string& Path) {
    return ::unlink(Path.c_str()) == 0;
}

bool RemoveTree(const std::string& Path) {
    if (Path.empty()) {
        return false;
    }
    if (::unlink(Path.c_str()) == 0) {
        return true;
    }
    UniqueFileHandle directory(
        ::open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return directory.Valid() && EmptyDirectory(std::move(directory), 0) &&
           ::rmdir(Path.c_str()) == 0;
}

bool IsPlainFile(const std::string& Path) {
    struct stat info {};
    return !Path.empty() && ::lstat(Path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void FlushFilesToDisk(const std::vector<std::string>& Paths) {
    // Few files are flushed each on its own: a flush of the whole file
    // system would also wait for whatever else was written there lately.
    // Many are flushed at once, since each flush of its own costs a commit
    // of the file system's journal.
    constexpr std::size_t kMostSingleFlushes = 64;
    if (Paths.size() > kMostSingleFlushes) {
        UniqueFileHandle file(::open(Paths.front().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (file.Valid()) {
            ::syncfs(static_cast<int>(file.Get()));
        }
        return;
    }
    for (const std::string& path : Paths) {
        UniqueFileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (file.Valid()) {
            ::fdatasync(static_cast<int>(file.Get()));
        }
    }
}

bool NameTaken(const std::string& Path) {
    struct stat info {};
    return !Path.empty() && ::lstat(Path.c_str(), &info) == 0;
}

std::string ResolvePath(const std::string& Path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(
        ::realpath(Path.empty() ? "." : Path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

void MoveFileReplacing(const std::string& From, const std::string& To) {
    if (::rename(From.c_str(), To.c_str()) != 0) {
        throw EInOutError(Describe("Cannot move a file into place as", To, errno));
    }
}

void ApplyFileMode(const std::string& Path, const std::string& Chmod) {
    if (Chmod.empty() || Chmod.size() > 4) {
        return;
    }
    mode_t mode = 0;
    for (char digit : Chmod) {
        if (digit < '0' || digit > '7') {
            return;
        }
        mode = static_cast<mode_t>(mode * 8 + static_cast<mode_t>(digit - '0'));
    }
    ::chmod(Path.c_str(), mode);
}

bool DirectoryExists(const std::string& Path) {
    struct stat info {};
    return !Path.empty() && ::stat(Path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool FileExists(const std::string& Path) {
    struct stat info {};
    return !Path.empty() && ::stat(Path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool CreateOneDirectory(const std::string& Path) {
    return !Path.empty() && ::mkdir(Path.c_str(), 0777) == 0;
}

void CreateDirectoryTree(const std::string& Path) {
    std::filesystem::create_directories(std::filesystem::path(Path));
}

std::int64_t FileSizeByName(const std::string& Path) {
    struct stat info {};
    if (Path.empty() || ::stat(Path.c_str(), &info) != 0) {
        return -1;
    }
    return S_ISDIR(info.st_mode) ? 0 : static_cast<std::int64_t>(info.st_size);
}

}  // namespace qeva
