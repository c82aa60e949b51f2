/*
 * Holds a file by opening it unshared through an inheritable handle, and tests for such a hold by
 * trying another unshared open.
 */
#include <windows.h>

#include <cstdint>
#include <stdexcept>

#include "HeldFile.h"
#include "util/WideText.h"

namespace qeva::test {

namespace {

// The number passes through uintptr_t so that it has a pointer's width before it becomes a handle.
HANDLE AsHandle(unsigned long long value) {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
}

}  // namespace

HeldFile::HeldFile(const std::string& Path) {
    // TRUE makes the handle inheritable. With null attributes no child could get it, and a test
    // that a child does not have it would prove nothing.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // CREATE_ALWAYS empties a file that is there already.
    HANDLE file = ::CreateFileW(Widen(Path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inheritable,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot hold " + Path);
    }
    Handle_ = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(file));
    Open_ = true;
}

void HeldFile::Close() {
    if (Open_) {
        ::CloseHandle(AsHandle(Handle_));
        Open_ = false;
    }
}

bool CanHoldExclusively(const std::string& Path) {
    // OPEN_EXISTING makes a missing file count as not holdable instead of creating it.
    HANDLE file = ::CreateFileW(Widen(Path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    ::CloseHandle(file);
    return true;
}

}  // namespace qeva::test
