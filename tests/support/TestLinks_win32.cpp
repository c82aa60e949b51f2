#include <windows.h>

#include "support/TestLinks.h"

namespace qeva::test {

bool MakeFileLink(const std::filesystem::path& Target, const std::filesystem::path& Link) {
    // Unprivileged creation needs developer mode; older systems refuse the
    // flag and need the privilege.
    constexpr DWORD kUnprivileged = 0x2;
    if (!::CreateSymbolicLinkW(Link.c_str(), Target.c_str(), kUnprivileged) &&
        !::CreateSymbolicLinkW(Link.c_str(), Target.c_str(), 0)) {
        return false;
    }
    DWORD attributes = ::GetFileAttributesW(Link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool MakeFifo(const std::filesystem::path&) {
    return false;
}

void ReleaseFifoReader(const std::filesystem::path&) {}

}  // namespace qeva::test
