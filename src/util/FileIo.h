#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/Errors.h"
#include "util/UniqueHandle.h"

// Every file operation by UTF-8 path: existence and size, directories, the
// large sequential reads and writes of hashing and extraction, and the writes
// into a destination directory that a server or a package names the files
// for.
namespace qeva {

// A file that cannot be opened, read or written.
class EInOutError : public QevaError {
  public:
    using QevaError::QevaError;
    const char* ClassName() const override { return "EInOutError"; }
};

// A long file operation stopped because its abort check asked for it.
class EAborted : public QevaError {
  public:
    using QevaError::QevaError;
    const char* ClassName() const override { return "EAborted"; }
};

// Block size for sequential reads and writes: large enough that system calls
// cost nothing next to hashing, small enough for ten workers at once.
inline constexpr std::size_t kFileBlockSize = 256 * 1024;

// An open file: a descriptor on POSIX systems, a HANDLE on Windows, both held
// as a number whose "none" is -1 (INVALID_HANDLE_VALUE on Windows).
struct FileHandleTraits {
    using Handle = std::intptr_t;
    static constexpr Handle Invalid() { return -1; }
    static bool IsValid(Handle File) { return File != -1; }
    static void Close(Handle File);
};
using UniqueFileHandle = UniqueHandle<FileHandleTraits>;

// What InputFile::OpenPlain found at a path.
enum class PlainOpen {
    NoFile,      // nothing, a link, a directory or a device: no file of its own
    Unreadable,  // a regular file that cannot be opened
    Opened,
};

// A file opened for reading, closed with the object.
class InputFile {
  public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // False when the file cannot be opened.
    bool Open(const std::string& Path);
    // Opens what IsPlainFile accepts, a regular file itself and never a link
    // to one, with as few system calls as the platform allows: a check of a
    // thousand small files spends more on these than on reading them.
    PlainOpen OpenPlain(const std::string& Path);
    // The size of the open file (after OpenPlain, the size it found then), or
    // -1 when it is not a regular file on a disk (a directory or a device,
    // for one).
    std::int64_t Size() const;
    // Up to Size bytes; fewer only at the end of the file. Raises EInOutError
    // on a read error.
    std::size_t Read(void* Buffer, std::size_t Size);
    // One system call: up to Size bytes. A regular file delivers all it has
    // up to the amount asked. Raises EInOutError on a read error.
    std::size_t ReadSome(void* Buffer, std::size_t Size);
    // Up to Size bytes from Offset on, fewer only at the end of the file;
    // where the next Read starts is then unspecified. Raises EInOutError.
    std::size_t ReadAt(std::uint64_t Offset, void* Buffer, std::size_t Size);

  private:
    std::string Path_;
    UniqueFileHandle Handle_;
    std::int64_t OpenedSize_ = -1;  // found by OpenPlain, where it can
};

// A file created for writing, closed with the object.
class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates a file that did not exist, never through a link; false when
    // something (a file, a directory, a link) is already there. Other
    // failures raise EInOutError.
    bool CreateNew(const std::string& Path);
    // The same, with the access mode of the regular file Model (where the
    // file system has modes) rather than the default one: a file replaced
    // under its name keeps who may read it. Without Model, as CreateNew.
    bool CreateNewWithModeOf(const std::string& Path, const std::string& Model);
    // The same, readable and writable by its owner only (mode 0600); on
    // Windows it takes its folder's permissions, which
    // RestrictDirectoryToOwner makes the owner's only.
    bool CreateNewForOwner(const std::string& Path);
    // Opens an existing regular file for writing at its end, never through a
    // link; false when there is none (or something else is there).
    bool OpenToAppend(const std::string& Path);
    // Opens an existing regular file for writing anywhere in it, never
    // through a link; false when there is none (or something else is there).
    bool OpenToWrite(const std::string& Path);
    // Writes everything or raises EInOutError.
    void Write(const void* Data, std::size_t Size);
    // Writes everything at Offset (the file grows as needed); where the next
    // Write goes is then unspecified. Raises EInOutError.
    void WriteAt(std::uint64_t Offset, const void* Data, std::size_t Size);
    // Closes early so that a failing close is reported; raises EInOutError.
    void Close();
    // Makes what was written reach the disk before anything that depends on
    // it (a rename, a journal) does; raises EInOutError.
    void Flush();
    // Asks the system to begin writing the file out now, without waiting:
    // a later flush then finds little left to wait for. Where the system
    // has no such request, nothing happens.
    void StartWriteback();

  private:
    // Takes the handle of a file just created for Path; false for none.
    bool Adopt(std::intptr_t Handle, const std::string& Path);

    std::string Path_;
    UniqueFileHandle Handle_;
};

// Deletes a file; false when it could not be deleted (or did not exist).
bool DeleteFileByName(const std::string& Path);

// Removes whatever holds the name: a file, a link (never followed), or a
// directory with everything below it, whose links are removed and never
// followed either. False when something stays (or nothing was there).
bool RemoveTree(const std::string& Path);

// Whether the path names a regular file itself, not a link to one.
bool IsPlainFile(const std::string& Path);

// Writes Content whole and flushed under a temporary name beside Path, then
// renames it to Path: a reader finds the old file or the new one, never a
// part. Raises EInOutError (and leaves no temporary file).
enum class TFileAccess { Default, OwnerOnly };
void WriteFileWhole(const std::string& Path, std::string_view Content,
                    TFileAccess Access = TFileAccess::Default);

// Makes an existing directory (never a link) reachable by its owner only:
// mode 0700, or on Windows a protected access list granting the current
// user alone, which the files in it inherit. Raises EInOutError.
void RestrictDirectoryToOwner(const std::string& Dir);

// Makes the contents of the files reach the disk, so that a rename that
// follows does not outlive them after a power loss. Best effort: a file
// that cannot be flushed is passed over.
void FlushFilesToDisk(const std::vector<std::string>& Paths);

// Whether anything holds the name: a file, a directory, or a link (which is
// not followed, so a dangling one counts too).
bool NameTaken(const std::string& Path);

// The absolute path of an existing file or directory with every link and
// relative step resolved; empty when there is none or it cannot be resolved.
std::string ResolvePath(const std::string& Path);

// Gives From the name To in one step, replacing whatever file or link is
// there (a link is replaced, never followed). Raises EInOutError.
void MoveFileReplacing(const std::string& From, const std::string& To);

// Gives the file the access mode a descriptor's "chmod" names in octal (such
// as "755"), where the file system has such modes; Windows has none, and an
// empty or malformed text changes nothing. A failure shows when the file is
// used.
void ApplyFileMode(const std::string& Path, const std::string& Chmod);

// Whether the path names an existing directory.
bool DirectoryExists(const std::string& Path);
// An existing path that is not a directory.
bool FileExists(const std::string& Path);
// One level; false when it could not be made.
bool CreateOneDirectory(const std::string& Path);
// With all missing parents; raises on failure.
void CreateDirectoryTree(const std::string& Path);
// Returns once the directory exists; raises after five failed attempts.
void EnsureDirectory(const std::string& Dir);
// Size of the file in bytes (a directory counts 0), or -1 when there is none.
std::int64_t FileSizeByName(const std::string& Path);

// Writes into a destination directory that a server or a package chooses the
// names for: nothing lands outside it, nothing is written through a link, and
// a file appears under its final name only whole and accepted.

// A file written under a temporary name beside its final one and moved into
// place by Commit, replacing what is there in one step; the temporary file is
// removed with the object unless it was committed. The temporary file is made
// on the first write (or by Commit), so an object that was never written to
// leaves no trace.
class StagedFile {
  public:
    explicit StagedFile(std::string FinalPath);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Raises EInOutError.
    void Write(const void* Data, std::size_t Size);
    // Closes the file, gives it the mode Chmod names (see ApplyFileMode) and
    // moves it to the final name. Raises EInOutError.
    void Commit(const std::string& Chmod = {});

    const std::string& FinalPath() const { return FinalPath_; }
    // Empty until the file was made.
    const std::string& TempPath() const { return TempPath_; }

  private:
    void Make();

    std::string FinalPath_;
    std::string TempPath_;
    OutputFile File_;
    bool Committed_ = false;
};

// Makes Directory (with its missing parents) and checks that it, and every
// directory on the way, stays inside Root once links are resolved: a link
// planted in Root that leads elsewhere raises EInOutError before anything is
// made through it. Root is made when missing.
void EnsureDirectoryInside(const std::string& Root, const std::string& Directory);

// EnsureDirectoryInside for the directories of many files below one root,
// shared by the workers that write there: the root is resolved once, and each
// directory is made sure of once, not once for each of its files or workers.
class DirectoriesInside {
  public:
    explicit DirectoriesInside(std::string Root);
    DirectoriesInside(const DirectoriesInside&) = delete;
    DirectoriesInside& operator=(const DirectoriesInside&) = delete;

    // As EnsureDirectoryInside(Root, Directory); any thread. A directory
    // that failed its check is checked again the next time it is asked for.
    void Ensure(const std::string& Directory);

  private:
    // Held through a check, so that two workers never make or resolve the
    // same directory side by side.
    std::mutex Mutex_;
    const std::string Root_;
    std::string ResolvedRoot_;  // empty until the first Ensure
    std::unordered_set<std::string> Known_;
};

// The same check without making anything: raises EInOutError when Directory,
// or the part of it that exists, leads out of Root through a link.
void CheckDirectoryInside(const std::string& Root, const std::string& Directory);

}  // namespace qeva
