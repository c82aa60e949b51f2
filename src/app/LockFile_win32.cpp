/*
 * Uses a file opened with share mode 0 as a lock: another open of the same path fails while the
 * handle is held. Open makes or empties the file and passes its handle to a WindowsLockFile, whose
 * Release, called directly or by the destructor, closes and deletes it. Failures leave the loop
 * for one throw at the end, which reports the last Windows error.
 */
#include <windows.h>

#include <stdexcept>

#include "app/LockFile.h"
#include "util/WideText.h"

namespace qeva {

namespace {

class WindowsLockFile final : public TLockFile {
  public:
    WindowsLockFile(std::string path, HANDLE handle) : Path_(std::move(path)), Handle_(handle) {}
    ~WindowsLockFile() override { Release(); }

    void Release() override {
        // The destructor comes here again after an explicit Release, when the path may already be
        // another run's lock.
        if (Handle_ == INVALID_HANDLE_VALUE) {
            return;
        }
        // Closed first, since DeleteFileW fails while a handle that shares nothing is open.
        CloseHandle(Handle_);
        Handle_ = INVALID_HANDLE_VALUE;
        DeleteFileW(Widen(Path_).c_str());
    }

  private:
    std::string Path_;
    HANDLE Handle_;
};

}  // namespace

std::unique_ptr<TLockFile> TLockFile::Open(const std::string& Path) {
    std::wstring wide = Widen(Path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // No sharing at all: a second instance cannot open it while it is
        // held. The reparse point itself is opened, never its target:
        // emptying a planted link's target would destroy someone's file.
        HANDLE handle =
            CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            break;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(handle, &info)) {
            // Kept across CloseHandle, which may overwrite the error that the throw reports.
            DWORD error = GetLastError();
            CloseHandle(handle);
            SetLastError(error);
            break;
        }
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            CloseHandle(handle);
            if (!DeleteFileW(wide.c_str())) {
                break;
            }
            continue;
        }
        // OPEN_ALWAYS keeps old content. A new handle's file pointer is at 0, so this cuts the
        // file to zero bytes.
        if (!SetEndOfFile(handle)) {
            DWORD error = GetLastError();
            CloseHandle(handle);
            SetLastError(error);
            break;
        }
        return std::make_unique<WindowsLockFile>(Path, handle);
    }
    throw std::runtime_error("Unable to open \"" + Path + "\": error " +
                             std::to_string(GetLastError()));
}

}  // namespace qeva
