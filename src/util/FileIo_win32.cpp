#include <windows.h>

#include "util/FileIo.h"
#include "util/SystemError.h"
#include "util/WideText.h"

namespace qeva {

namespace {

HANDLE AsHandle(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

std::string Describe(const char* what, const std::string& path, DWORD error) {
    std::string text =
        std::string(what) + " \"" + path + "\". System error " + std::to_string(error);
    const std::string message = SystemMessage(error);
    if (!message.empty()) {
        text += ": " + message;
    }
    return text;
}

// ReadFile and WriteFile take 32-bit counts.
DWORD Chunk(std::size_t size) {
    return static_cast<DWORD>(size > 0x40000000u ? 0x40000000u : size);
}

}  // namespace

InputFile::~InputFile() {
    if (Handle_ != -1) {
        CloseHandle(AsHandle(Handle_));
    }
}

bool InputFile::Open(const std::string& Path) {
    HANDLE file = CreateFileW(Widen(Path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    if (Handle_ != -1) {
        CloseHandle(AsHandle(Handle_));
    }
    Handle_ = reinterpret_cast<std::intptr_t>(file);
    Path_ = Path;
    return true;
}

std::int64_t InputFile::Size() const {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(AsHandle(Handle_), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return -1;
    }
    return (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

std::size_t InputFile::Read(void* Buffer, std::size_t Size) {
    char* bytes = static_cast<char*>(Buffer);
    std::size_t done = 0;
    while (done < Size) {
        DWORD read = 0;
        if (!ReadFile(AsHandle(Handle_), bytes + done, Chunk(Size - done), &read, nullptr)) {
            throw EInOutError(Describe("Cannot read file", Path_, GetLastError()));
        }
        if (read == 0) {
            break;
        }
        done += read;
    }
    return done;
}

std::size_t InputFile::ReadSome(void* Buffer, std::size_t Size) {
    DWORD read = 0;
    if (!ReadFile(AsHandle(Handle_), Buffer, Chunk(Size), &read, nullptr)) {
        throw EInOutError(Describe("Cannot read file", Path_, GetLastError()));
    }
    return read;
}

OutputFile::~OutputFile() {
    if (Handle_ != -1) {
        CloseHandle(AsHandle(Handle_));
    }
}

bool OutputFile::CreateNew(const std::string& Path) {
    Close();
    // CREATE_NEW fails on any existing name, a link included, so nothing is
    // ever written through one.
    HANDLE file = CreateFileW(Widen(Path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
            return false;
        }
        throw EInOutError(Describe("Cannot create file", Path, error));
    }
    Handle_ = reinterpret_cast<std::intptr_t>(file);
    Path_ = Path;
    return true;
}

void OutputFile::Write(const void* Data, std::size_t Size) {
    const char* bytes = static_cast<const char*>(Data);
    while (Size > 0) {
        DWORD written = 0;
        if (!WriteFile(AsHandle(Handle_), bytes, Chunk(Size), &written, nullptr)) {
            throw EInOutError(Describe("Cannot write file", Path_, GetLastError()));
        }
        bytes += written;
        Size -= written;
    }
}

void OutputFile::Close() {
    if (Handle_ == -1) {
        return;
    }
    HANDLE file = AsHandle(Handle_);
    Handle_ = -1;
    if (!CloseHandle(file)) {
        throw EInOutError(Describe("Cannot write file", Path_, GetLastError()));
    }
}

bool DeleteFileByName(const std::string& Path) {
    return DeleteFileW(Widen(Path).c_str()) != 0;
}

bool IsPlainFile(const std::string& Path) {
    if (Path.empty()) {
        return false;
    }
    DWORD attributes = GetFileAttributesW(Widen(Path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return true;
    }
    // Only links redirect; other reparse points (deduplicated or cloud
    // files) hold their own contents.
    HANDLE file =
        CreateFileW(Widen(Path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    FILE_ATTRIBUTE_TAG_INFO info{};
    BOOL known = GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info, sizeof info);
    CloseHandle(file);
    return known && info.ReparseTag != IO_REPARSE_TAG_SYMLINK &&
           info.ReparseTag != IO_REPARSE_TAG_MOUNT_POINT;
}

std::string ResolvePath(const std::string& Path) {
    HANDLE file = CreateFileW(Widen(Path.empty() ? "." : Path).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::wstring wide(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(file, wide.data(), static_cast<DWORD>(wide.size()),
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length >= wide.size()) {
        wide.resize(length + 1);
        length = GetFinalPathNameByHandleW(file, wide.data(), static_cast<DWORD>(wide.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    CloseHandle(file);
    if (length == 0 || length >= wide.size()) {
        return {};
    }
    wide.resize(length);
    // "\\?\C:\x" and "\\?\UNC\server\share" back to their plain forms.
    if (wide.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        wide = L"\\\\" + wide.substr(8);
    } else if (wide.rfind(L"\\\\?\\", 0) == 0) {
        wide = wide.substr(4);
    }
    return Narrow(wide);
}

void MoveFileReplacing(const std::string& From, const std::string& To) {
    if (!MoveFileExW(Widen(From).c_str(), Widen(To).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        throw EInOutError(Describe("Cannot move a file into place as", To, GetLastError()));
    }
}

void ApplyFileMode(const std::string&, const std::string&) {}

}  // namespace qeva
