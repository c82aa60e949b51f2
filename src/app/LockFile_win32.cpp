#include <windows.h>

#include <stdexcept>
#include <utility>

#include "app/LockFile.h"
#include "util/FileIo_win32.h"
#include "util/UniqueHandle_win32.h"

namespace qeva {

namespace {

class WindowsLockFile final : public TLockFile {
  public:
    WindowsLockFile(std::string Path, UniqueKernelHandle Handle)
        : Path_(std::move(Path)), Handle_(std::move(Handle)) {}
    ~WindowsLockFile() override { Release(); }

    void Release() override {
        if (!Handle_.Valid()) {
            return;
        }
        Handle_.Reset();
        DeleteFileW(FileSystemPath(Path_).c_str());
    }

  private:
    std::string Path_;
    UniqueKernelHandle Handle_;
};

}  // namespace

std::unique_ptr<TLockFile> TLockFile::Open(const std::string& Path) {
    std::wstring wide = FileSystemPath(Path);
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // No sharing at all: a second instance cannot open it while it is
        // held. The reparse point itself is opened, never its target:
        // emptying a planted link's target would destroy someone's file.
        UniqueKernelHandle handle(
            CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!handle.Valid()) {
            error = GetLastError();
            break;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(handle.Get(), &info)) {
            error = GetLastError();
            break;
        }
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            handle.Reset();
            if (!DeleteFileW(wide.c_str())) {
                error = GetLastError();
                break;
            }
            continue;
        }
        if (!SetEndOfFile(handle.Get())) {
            error = GetLastError();
            break;
        }
        return std::make_unique<WindowsLockFile>(Path, std::move(handle));
    }
    throw std::runtime_error("Unable to open \"" + Path + "\": error " + std::to_string(error));
}

}  // namespace qeva
