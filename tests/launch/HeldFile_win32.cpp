#include <windows.h>

#include <cstdint>
#include <stdexcept>

#include "HeldFile.h"
#include "util/UniqueHandle_win32.h"
#include "util/WideText.h"

namespace qeva::test {

struct HeldFile::Owner {
    UniqueKernelHandle File;
};

HeldFile::HeldFile(const std::string& Path) : Owner_(std::make_unique<Owner>()) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Owner_->File.Reset(::CreateFileW(Widen(Path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                     &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!Owner_->File.Valid()) {
        throw std::runtime_error("cannot hold " + Path);
    }
}

HeldFile::~HeldFile() = default;

std::string HeldFile::HandleText() const {
    return std::to_string(reinterpret_cast<std::uintptr_t>(Owner_->File.Get()));
}

void HeldFile::Close() {
    Owner_->File.Reset();
}

bool CanHoldExclusively(const std::string& Path) {
    const UniqueKernelHandle file(::CreateFileW(Widen(Path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                                0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                                nullptr));
    return file.Valid();
}

}  // namespace qeva::test
