/*
 * Carries out the program's file and directory work through Win32 calls: reading, writing,
 * creating, deleting, replacing, resolving and restricting access. Narrow paths go through
 * FileSystemPath right before a system call, while the recursive removal helpers pass the
 * converted wide form along. InputFile and OutputFile hold their open file as an integer, which
 * AsHandle turns back into a HANDLE for each call, and keep its path for error texts. Failed
 * reads, writes and closes throw EInOutError; lookups and removals answer through their return
 * value. An OutputFile closes its earlier file before it opens or creates the next.
 */
#include <windows.h>

#include <aclapi.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "util/FileIo.h"
#include "util/FileIo_win32.h"
#include "util/Paths.h"
#include "util/SystemError.h"
#include "util/UniqueHandle_win32.h"
#include "util/WideText.h"

namespace qeva {

namespace {

HANDLE AsHandle(std::intptr_t Value) {
    return reinterpret_cast<HANDLE>(Value);
}

// Gives, for example, Cannot read file "a.txt". System error 5: and then the system's message,
// which is left off when there is none. Error is passed in because later calls could overwrite the
// thread's last error.
std::string Describe(const char* What, const std::string& Path, DWORD Error) {
    std::string text =
        std::string(What) + " \"" + Path + "\". System error " + std::to_string(Error);
    const std::string message = SystemMessage(Error, "\"" + Path + "\"");
    if (!message.empty()) {
        text += ": " + message;
    }
    return text;
}

// Deeper than any tree a run makes; a deeper one is left where it is rather
// than risk the stack.
constexpr int kDeepestRemoval = 256;

// A search handle must be closed with FindClose, not CloseHandle, so it needs traits of its own.
struct FindHandleTraits {
    using Handle = HANDLE;
    static Handle Invalid() { return INVALID_HANDLE_VALUE; }
    static bool IsValid(HANDLE Handle) {
        return Handle != INVALID_HANDLE_VALUE && Handle != nullptr;
    }
    static void Close(HANDLE Handle) { ::FindClose(Handle); }
};

// Declared ahead because RemoveEntry and EmptyDirectory call each other, one level deeper each
// time.
bool RemoveEntry(const std::wstring& SystemPath, DWORD Attributes, int Depth);

// Removes everything in a directory that is no link. False when something
// stays.
bool EmptyDirectory(const std::wstring& SystemPath, int Depth) {
    WIN32_FIND_DATAW found{};
    UniqueHandle<FindHandleTraits> search(FindFirstFileExW(
        (SystemPath + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0));
    if (!search.Valid()) {
        return false;
    }
    // The names are gathered first and the search is closed before anything is deleted. The
    // listing then never runs over a directory that is changing, and the recursion holds no search
    // handle open per level.
    std::vector<std::pair<std::wstring, DWORD>> entries;
    do {
        const std::wstring name = found.cFileName;
        // Both names lead back into the tree or above it, so following them would recurse into the
        // wrong directories.
        if (name != L"." && name != L"..") {
            entries.emplace_back(name, found.dwFileAttributes);
        }
    } while (FindNextFileW(search.Get(), &found));
    search.Reset();
    bool emptied = true;
    for (const auto& [name, attributes] : entries) {
        // RemoveEntry stands left of && so that it runs even after an earlier entry failed; the
        // other way round, the first failure would leave all later entries untouched.
        emptied = RemoveEntry(SystemPath + L"\\" + name, attributes, Depth + 1) && emptied;
    }
    return emptied;
}

// True only when the entry itself is gone. The second try at a file happens only if ClearReadOnly
// really changed something, since otherwise it would fail the same way.
bool RemoveEntry(const std::wstring& SystemPath, DWORD Attributes, int Depth) {
    if ((Attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        // A file link goes itself, like a file.
        return DeleteFileW(SystemPath.c_str()) ||
               (GetLastError() == ERROR_ACCESS_DENIED && ClearReadOnly(SystemPath) &&
                DeleteFileW(SystemPath.c_str()));
    }
    // A junction or directory link goes itself; what it points at stays.
    if ((Attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // Must come before the recursion below: a junction also carries the directory attribute,
        // and emptying it would delete the contents of its target.
        return RemoveDirectoryW(SystemPath.c_str()) != 0;
    }
    // RemoveTree starts at depth 0, so a directory at depth 256 is still emptied and one at 257 is
    // refused. That refusal makes each directory above it fail as well, as none of them becomes
    // empty.
    return Depth <= kDeepestRemoval && EmptyDirectory(SystemPath, Depth) &&
           RemoveDirectoryW(SystemPath.c_str()) != 0;
}

// ReadFile and WriteFile take 32-bit counts.
DWORD Chunk(std::size_t Size) {
    // Caps one call at 1 GiB, so the callers' loops split a 2.5 GiB request into 1, 1 and 0.5 GiB.
    return static_cast<DWORD>(Size > 0x40000000u ? 0x40000000u : Size);
}

// Opens an existing regular file with Access into Handle, never through a
// link: the link itself is opened, not its target, and then refused.
bool OpenExistingPlain(const std::string& Path, DWORD Access, UniqueFileHandle& Handle,
                       std::string& OpenedPath) {
    // Sharing only reads means that nobody else can open the file for writing or delete it while
    // this handle is open, and that the open fails if somebody already writes to it.
    UniqueFileHandle file(reinterpret_cast<std::intptr_t>(
        CreateFileW(FileSystemPath(Path).c_str(), Access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
    if (!file.Valid()) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // Asked of the open handle rather than of the name, so the answer is about the very file that
    // will be written. Every reparse point is refused here, whereas IsPlainFile lets some through.
    if (GetFileType(AsHandle(file.Get())) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(AsHandle(file.Get()), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return false;
    }
    // Both results are set only now, so a refused file leaves the caller's Handle and OpenedPath
    // as they were.
    Handle = std::move(file);
    OpenedPath = Path;
    return true;
}

}  // namespace

std::wstring FileSystemPath(const std::string& Path) {
    std::wstring wide = Widen(Path);
    // A path already in extended or device form comes back unchanged, so converting twice does no
    // harm.
    if (wide.empty() || wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\")) {
        return wide;
    }
    // Also resolves "." and "..", and turns "/" into "\": the extended form
    // takes the path exactly as written.
    DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    // When the path cannot be made full it is returned as given, and the system call that uses it
    // reports the error.
    if (length == 0) {
        return wide;
    }
    // The first call counts the terminating null and the second does not: for C:\a they return 5
    // and 4, and the string is cut to 4.
    std::wstring full(length, L'\0');
    length = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
    // A result that no longer fits means the full path grew between the two calls, as when the
    // current directory changed.
    if (length == 0 || length >= full.size()) {
        return wide;
    }
    full.resize(length);
    return Widen(ExtendedPathForm(Narrow(full)));
}

// False also means that nothing was changed, which callers take as a sign that a second attempt is
// pointless. Directories are left alone.
bool ClearReadOnly(const std::wstring& SystemPath) {
    DWORD attributes = GetFileAttributesW(SystemPath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
    }
    attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    // Attributes 0x21 become 0x20. If read-only was the only one, 0 would remain, and the call
    // needs FILE_ATTRIBUTE_NORMAL to express that no attribute is set.
    return SetFileAttributesW(SystemPath.c_str(),
                              attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes) != 0;
}

// The result of CloseHandle is dropped here; OutputFile::Close takes the handle out of its owner
// first in order to check it.
void FileHandleTraits::Close(Handle File) {
    CloseHandle(AsHandle(File));
}

// Follows links, and shares everything, so others may write, rename or delete the file while it is
// being read.
bool InputFile::Open(const std::string& Path) {
    HANDLE file = CreateFileW(FileSystemPath(Path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    // Reached only after success: a failed open leaves the earlier handle and path in place.
    Handle_.Reset(reinterpret_cast<std::intptr_t>(file));
    Path_ = Path;
    return true;
}

// NoFile covers a missing name, a directory and a link; Unreadable means that a plain file is
// there but could not be opened.
PlainOpen InputFile::OpenPlain(const std::string& Path) {
    // Links and other reparse points take more than one question here.
    if (!IsPlainFile(Path)) {
        return PlainOpen::NoFile;
    }
    return Open(Path) ? PlainOpen::Opened : PlainOpen::Unreadable;
}

std::int64_t InputFile::Size() const {
    BY_HANDLE_FILE_INFORMATION info;
    // A device (NUL, COM1, a console) is no file: it has no size.
    if (GetFileType(AsHandle(Handle_.Get())) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(AsHandle(Handle_.Get()), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return -1;
    }
    // The high half is widened before the shift, which would overflow in 32 bits. High 1 and low 5
    // give 4294967301.
    return (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

// Keeps reading until Size bytes are there or the input ends, so a count below Size means the end
// was reached.
std::size_t InputFile::Read(void* Buffer, std::size_t Size) {
    char* bytes = static_cast<char*>(Buffer);
    std::size_t done = 0;
    while (done < Size) {
        DWORD read = 0;
        if (!ReadFile(AsHandle(Handle_.Get()), bytes + done, Chunk(Size - done), &read, nullptr)) {
            throw EInOutError(Describe("Cannot read file", Path_, GetLastError()));
        }
        if (read == 0) {
            break;
        }
        done += read;
    }
    return done;
}

// Makes a single call and returns what it delivers, which from a pipe or console can be less than
// Size long before the end. Zero for a nonzero Size means the end.
std::size_t InputFile::ReadSome(void* Buffer, std::size_t Size) {
    DWORD read = 0;
    if (!ReadFile(AsHandle(Handle_.Get()), Buffer, Chunk(Size), &read, nullptr)) {
        throw EInOutError(Describe("Cannot read file", Path_, GetLastError()));
    }
    return read;
}

// Reads like Read but from a given position. The handle is synchronous, so each call still waits
// and also moves the file position, from which a following Read would go on.
std::size_t InputFile::ReadAt(std::uint64_t Offset, void* Buffer, std::size_t Size) {
    char* bytes = static_cast<char*>(Buffer);
    std::size_t done = 0;
    while (done < Size) {
        OVERLAPPED at{};
        // The position is split into two 32-bit halves: 0x100000005 becomes Offset 5 and
        // OffsetHigh 1.
        at.Offset = static_cast<DWORD>((Offset + done) & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>((Offset + done) >> 32);
        DWORD read = 0;
        if (!ReadFile(AsHandle(Handle_.Get()), bytes + done, Chunk(Size - done), &read, &at)) {
            const DWORD error = GetLastError();
            // With an explicit position, reading at or past the end fails with this error instead
            // of succeeding with zero bytes. It ends the loop normally and the bytes read so far
            // are returned.
            if (error == ERROR_HANDLE_EOF) {
                break;
            }
            throw EInOutError(Describe("Cannot read file", Path_, error));
        }
        if (read == 0) {
            break;
        }
        done += read;
    }
    return done;
}

// False means only that the name is already taken, so a caller can try another; any other failure
// throws.
bool OutputFile::CreateNew(const std::string& Path) {
    Close();
    // CREATE_NEW fails on any existing name, a link included, so nothing is
    // ever written through one.
    HANDLE file = CreateFileW(FileSystemPath(Path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
            return false;
        }
        throw EInOutError(Describe("Cannot create file", Path, error));
    }
    Handle_.Reset(reinterpret_cast<std::intptr_t>(file));
    Path_ = Path;
    return true;
}

bool OutputFile::CreateNewForOwner(const std::string& Path) {
    // The folder's protected access list (RestrictDirectoryToOwner) is
    // inherited by the new file.
    return CreateNew(Path);
}

namespace {

// SetEntriesInAclW allocates the list with LocalAlloc, so it has to be released with LocalFree.
struct LocalFreeDeleter {
    void operator()(void* Memory) const { ::LocalFree(Memory); }
};

}  // namespace

// Builds an access list with a single entry, full access for the user running this process, and
// puts it in place of the directory's own list. Any step that fails throws, and the list is only
// replaced in the last one.
void RestrictDirectoryToOwner(const std::string& Dir) {
    const auto fail = [&Dir](DWORD Error) {
        return EInOutError(Describe("Cannot restrict the access to", Dir, Error));
    };
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) {
        throw fail(GetLastError());
    }
    const UniqueKernelHandle token(rawToken);
    DWORD size = 0;
    // This call is meant to fail: without a buffer it only reports the size needed.
    GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    // The buffer holds the TOKEN_USER and also the SID it points to, so it must live until the
    // access list has been built.
    if (size == 0 || !GetTokenInformation(token.Get(), TokenUser, user.data(), size, &size)) {
        throw fail(GetLastError());
    }
    EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = FILE_ALL_ACCESS;
    // With no old list to merge into, the result contains this entry alone.
    access.grfAccessMode = SET_ACCESS;
    // Passes the entry on to files and subdirectories, which CreateNewForOwner relies on.
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    // With TRUSTEE_IS_SID this field carries a SID pointer, not a name, hence the cast.
    access.Trustee.ptstrName =
        static_cast<LPWSTR>(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
    PACL rawAcl = nullptr;
    if (const DWORD error = SetEntriesInAclW(1, &access, nullptr, &rawAcl);
        error != ERROR_SUCCESS) {
        throw fail(error);
    }
    const std::unique_ptr<ACL, LocalFreeDeleter> acl(rawAcl);
    // Through a handle of the directory itself, never through a link.
    const UniqueKernelHandle dir(
        CreateFileW(FileSystemPath(Dir).c_str(), READ_CONTROL | WRITE_DAC,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!dir.Valid()) {
        throw fail(GetLastError());
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(dir.Get(), &info)) {
        throw fail(GetLastError());
    }
    // Because the link itself was opened, its reparse attribute shows here, and a link is refused
    // even if it leads to a directory.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        throw fail(ERROR_DIRECTORY);
    }
    // Protected: the profile's entries (administrators, the system) are no
    // longer inherited. By name, so that the files already there (kept by an
    // older launcher) take the new entry too; the handle held open above
    // keeps the name on this directory.
    std::wstring path = FileSystemPath(Dir);
    if (const DWORD error =
            SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, acl.get(), nullptr);
        error != ERROR_SUCCESS) {
        throw fail(error);
    }
}

bool OutputFile::CreateNewWithModeOf(const std::string& Path, const std::string&) {
    // Windows has no modes: the new file takes its folder's permissions.
    return CreateNew(Path);
}

// With append access alone, the system puts each write at the current end of the file, whatever
// position is asked for.
bool OutputFile::OpenToAppend(const std::string& Path) {
    Close();
    return OpenExistingPlain(Path, FILE_APPEND_DATA, Handle_, Path_);
}

// Nothing is truncated: Write starts over the old contents at byte 0, and a shorter text leaves
// the old tail behind it.
bool OutputFile::OpenToWrite(const std::string& Path) {
    Close();
    return OpenExistingPlain(Path, GENERIC_WRITE, Handle_, Path_);
}

// Moves Offset along with the data: 1.5 GiB at position 0 goes out as 1 GiB at 0 and the rest at
// 0x40000000.
void OutputFile::WriteAt(std::uint64_t Offset, const void* Data, std::size_t Size) {
    const char* bytes = static_cast<const char*>(Data);
    while (Size > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(Offset & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(Offset >> 32);
        DWORD written = 0;
        if (!WriteFile(AsHandle(Handle_.Get()), bytes, Chunk(Size), &written, &at)) {
            throw EInOutError(Describe("Cannot write file", Path_, GetLastError()));
        }
        bytes += written;
        Offset += written;
        Size -= written;
    }
}

void OutputFile::Write(const void* Data, std::size_t Size) {
    const char* bytes = static_cast<const char*>(Data);
    while (Size > 0) {
        DWORD written = 0;
        if (!WriteFile(AsHandle(Handle_.Get()), bytes, Chunk(Size), &written, nullptr)) {
            throw EInOutError(Describe("Cannot write file", Path_, GetLastError()));
        }
        bytes += written;
        Size -= written;
    }
}

// Does nothing without an open file, so it can be called repeatedly.
void OutputFile::Close() {
    if (!Handle_.Valid()) {
        return;
    }
    // Closed here, not by the owner, so that a failing close is reported.
    HANDLE file = AsHandle(Handle_.Release());
    // The owner has already given up the handle, so a throw here leaves the object closed and the
    // handle is not closed twice.
    if (!CloseHandle(file)) {
        throw EInOutError(Describe("Cannot write file", Path_, GetLastError()));
    }
}

void OutputFile::Flush() {
    if (Handle_.Valid() && !FlushFileBuffers(AsHandle(Handle_.Get()))) {
        throw EInOutError(Describe("Cannot write file", Path_, GetLastError()));
    }
}

// Does nothing on Windows; Flush is the call that forces data out.
void OutputFile::StartWriteback() {}

// A missing file gives false, like any other failure. A link is deleted itself, not its target.
bool DeleteFileByName(const std::string& Path) {
    const std::wstring path = FileSystemPath(Path);
    if (DeleteFileW(path.c_str())) {
        return true;
    }
    // A read-only file would otherwise stay for every later run.
    return GetLastError() == ERROR_ACCESS_DENIED && ClearReadOnly(path) &&
           DeleteFileW(path.c_str()) != 0;
}

// Takes a file or link as well as a directory. A missing path gives false, and a partial failure
// may leave the tree half removed.
bool RemoveTree(const std::string& Path) {
    if (Path.empty()) {
        return false;
    }
    const std::wstring path = FileSystemPath(Path);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && RemoveEntry(path, attributes, 0);
}

// Best effort: a file that cannot be opened is skipped without a report. Write access is asked for
// because FlushFileBuffers requires it, and everything is shared so that files in use elsewhere
// can be opened too.
void FlushFilesToDisk(const std::vector<std::string>& Paths) {
    for (const std::string& path : Paths) {
        UniqueKernelHandle file(CreateFileW(FileSystemPath(path).c_str(), GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                            nullptr));
        if (file.Valid()) {
            FlushFileBuffers(file.Get());
        }
    }
}

bool NameTaken(const std::string& Path) {
    // The attributes of a link are its own: it is not followed.
    return !Path.empty() &&
           GetFileAttributesW(FileSystemPath(Path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The attributes settle most cases; the file is opened only when a reparse point has to be told
// apart by its tag.
bool IsPlainFile(const std::string& Path) {
    if (Path.empty()) {
        return false;
    }
    DWORD attributes = GetFileAttributesW(FileSystemPath(Path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return true;
    }
    // Only links redirect; other reparse points (deduplicated or cloud
    // files) hold their own contents.
    const UniqueKernelHandle file(CreateFileW(
        FileSystemPath(Path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.Valid()) {
        return false;
    }
    FILE_ATTRIBUTE_TAG_INFO info{};
    const BOOL known =
        GetFileInformationByHandleEx(file.Get(), FileAttributeTagInfo, &info, sizeof info);
    // A tag that cannot be read counts as not plain. The mount point tag also covers junctions.
    return known && info.ReparseTag != IO_REPARSE_TAG_SYMLINK &&
           info.ReparseTag != IO_REPARSE_TAG_MOUNT_POINT;
}

namespace {

// The volume root that an extended path starts with: \\?\C:\ or
// \\?\UNC\server\share\; empty when it has none.
std::wstring VolumeRootOf(const std::wstring& SystemPath) {
    if (SystemPath.starts_with(L"\\\\?\\UNC\\")) {
        // The prefix is 8 characters long, so the server name starts at index 8. In
        // \\?\UNC\srv\data\x the separators are found at 11 and 16, and the first 17 characters
        // are the root.
        const std::size_t server = SystemPath.find(L'\\', 8);
        const std::size_t share =
            server == std::wstring::npos ? server : SystemPath.find(L'\\', server + 1);
        return share == std::wstring::npos ? std::wstring() : SystemPath.substr(0, share + 1);
    }
    // Indexes 0 to 3 hold the prefix, 4 the drive letter, 5 the colon and 6 the backslash, 7
    // characters in all.
    if (SystemPath.size() >= 7 && SystemPath.starts_with(L"\\\\?\\") && SystemPath[5] == L':' &&
        SystemPath[6] == L'\\') {
        return SystemPath.substr(0, 7);
    }
    return {};
}

// The final path of an open file where the system gives none beyond the old
// length limit (wine): its name within its volume, below the root of the
// volume the path names, as long as the file does lie on that volume.
std::wstring FinalPathWithinVolume(HANDLE File, const std::wstring& SystemPath) {
    const std::wstring root = VolumeRootOf(SystemPath);
    DWORD serial = 0;
    BY_HANDLE_FILE_INFORMATION info{};
    // A link may have led to another volume, where the root of the path would be wrong; comparing
    // serial numbers catches that.
    if (root.empty() ||
        !GetVolumeInformationW(root.c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0) ||
        !GetFileInformationByHandle(File, &info) || info.dwVolumeSerialNumber != serial) {
        return {};
    }
    // The structure ends in a one-character array that the name runs on from, so room for the
    // longest path is added behind it.
    std::vector<char> buffer(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
    auto* name = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
    if (!GetFileInformationByHandleEx(File, FileNameInfo, name,
                                      static_cast<DWORD>(buffer.size()))) {
        return {};
    }
    // FileNameLength counts bytes, and the name has no terminating null to rely on.
    std::wstring within(name->FileName, name->FileNameLength / sizeof(wchar_t));
    return root.substr(0, root.size() - 1) + within;
}

}  // namespace

// Opens the path, following links, and asks the system where the open file really lies. An empty
// path means the current directory; the result is empty when the path does not exist or cannot be
// resolved.
std::string ResolvePath(const std::string& Path) {
    const std::wstring systemPath = FileSystemPath(Path.empty() ? "." : Path);
    const UniqueKernelHandle owner(
        CreateFileW(systemPath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!owner.Valid()) {
        return {};
    }
    HANDLE file = owner.Get();
    std::wstring wide(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(file, wide.data(), static_cast<DWORD>(wide.size()),
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // A buffer that is too small yields the length needed instead of a path, so the call is
    // repeated with enough room.
    if (length >= wide.size()) {
        wide.resize(length + 1);
        length = GetFinalPathNameByHandleW(file, wide.data(), static_cast<DWORD>(wide.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    if (length == 0 && GetLastError() == ERROR_MORE_DATA) {
        wide = FinalPathWithinVolume(file, systemPath);
        length = static_cast<DWORD>(wide.size());
        // The extra null keeps length below the size, as after a normal call, so that the check
        // below accepts the path; an empty one still fails it by its zero length.
        wide.push_back(L'\0');
    }
    if (length == 0 || length >= wide.size()) {
        return {};
    }
    wide.resize(length);
    // "\\?\C:\x" and "\\?\UNC\server\share" back to their plain forms.
    if (wide.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        // Drops the 8 characters of the prefix and puts two backslashes back: \\?\UNC\srv\data
        // becomes \\srv\data.
        wide = L"\\\\" + wide.substr(8);
    } else if (wide.rfind(L"\\\\?\\", 0) == 0) {
        wide = wide.substr(4);
    }
    return Narrow(wide);
}

void MoveFileReplacing(const std::string& From, const std::string& To) {
    const std::wstring to = FileSystemPath(To);
    // Windows refuses to replace a read-only file; the file is replaced
    // anyway, so its attribute goes first.
    ClearReadOnly(to);
    // Copying is not allowed by the flags, so moving a file to another volume fails and throws.
    if (!MoveFileExW(FileSystemPath(From).c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        throw EInOutError(Describe("Cannot move a file into place as", To, GetLastError()));
    }
}

void ApplyFileMode(const std::string&, const std::string&) {}

bool DirectoryExists(const std::string& Path) {
    if (Path.empty()) {
        return false;
    }
    DWORD attributes = GetFileAttributesW(FileSystemPath(Path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A link to a file counts here, even when its target is gone; IsPlainFile is the stricter test.
bool FileExists(const std::string& Path) {
    if (Path.empty()) {
        return false;
    }
    DWORD attributes = GetFileAttributesW(FileSystemPath(Path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// True only if this call made the directory; one that already exists gives false.
bool CreateOneDirectory(const std::string& Path) {
    return !Path.empty() && CreateDirectoryW(FileSystemPath(Path).c_str(), nullptr) != 0;
}

// Makes the missing parents first by calling itself, up to a directory that exists or a root.
void CreateDirectoryTree(const std::string& Path) {
    if (Path.empty()) {
        throw std::runtime_error("Empty directory name");
    }
    if (DirectoryExists(Path)) {
        return;
    }
    const std::string trimmed = WithoutTrailingSeparators(Path);
    const std::string parent = ParentDirectory(trimmed);
    // A root ("\\", "C:") exists or cannot be made.
    const bool isRoot = parent.empty() || (parent.size() == 1 && IsPathSeparator(parent[0])) ||
                        (parent.size() == 2 && parent[1] == ':');
    if (!isRoot) {
        CreateDirectoryTree(parent);
    }
    // Another process may have made the directory since the check above, which is as good as
    // making it here.
    if (!CreateDirectoryW(FileSystemPath(trimmed).c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
        ThrowLastError("Unable to create \"" + trimmed + "\"", "\"" + trimmed + "\"");
    }
}

// Asks by name without opening the file. Failure gives -1 and a directory 0, while InputFile::Size
// gives -1 for a directory.
std::int64_t FileSizeByName(const std::string& Path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (Path.empty() ||
        !GetFileAttributesExW(FileSystemPath(Path).c_str(), GetFileExInfoStandard, &data)) {
        return -1;
    }
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        return 0;
    }
    return (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace qeva
