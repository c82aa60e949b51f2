#include <windows.h>

#include "FileInUse.h"
#include "util/WideText.h"

namespace qeva::test {

FileInUse::FileInUse(const std::string& Path) {
    const HANDLE file = ::CreateFileW(Widen(Path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        Handle_ = reinterpret_cast<std::intptr_t>(file);
    }
}

FileInUse::~FileInUse() {
    Release();
}

void FileInUse::Release() {
    if (Handle_ != -1) {
        ::CloseHandle(reinterpret_cast<HANDLE>(Handle_));
        Handle_ = -1;
    }
}

}  // namespace qeva::test
