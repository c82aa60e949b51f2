#include <windows.h>

#include <stdexcept>

#include "app/LockFile.h"
#include "util/WideText.h"

namespace qeva {

namespace {

class WindowsLockFile final : public TLockFile {
  public:
    WindowsLockFile(std::string path, HANDLE handle) : path_(std::move(path)), handle_(handle) {}
    ~WindowsLockFile() override { Release(); }

    void Release() override {
        if (handle_ == INVALID_HANDLE_VALUE) {
            return;
        }
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        DeleteFileW(Widen(path_).c_str());
    }

  private:
    std::string path_;
    HANDLE handle_;
};

}  // namespace

std::unique_ptr<TLockFile> TLockFile::Open(const std::string& Path) {
    // No sharing at all: a second instance cannot open it while it is held.
    HANDLE handle = CreateFileW(Widen(Path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("Unable to open \"" + Path + "\": error " +
                                 std::to_string(GetLastError()));
    }
    return std::make_unique<WindowsLockFile>(Path, handle);
}

}  // namespace qeva
