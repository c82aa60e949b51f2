#include <fcntl.h>
#include <sys/file.h>

#include <stdexcept>

#include "HeldFile.h"
#include "util/UniqueHandle_posix.h"

namespace qeva::test {

struct HeldFile::Owner {
    UniqueFd File;
};

HeldFile::HeldFile(const std::string& Path) : Owner_(std::make_unique<Owner>()) {
    // Deliberately without O_CLOEXEC.
    Owner_->File.Reset(::open(Path.c_str(), O_RDWR | O_CREAT, 0644));
    if (!Owner_->File.Valid() || ::flock(Owner_->File.Get(), LOCK_EX) != 0) {
        throw std::runtime_error("cannot hold " + Path);
    }
}

HeldFile::~HeldFile() = default;

std::string HeldFile::HandleText() const {
    return std::to_string(Owner_->File.Get());
}

void HeldFile::Close() {
    Owner_->File.Reset();
}

bool CanHoldExclusively(const std::string& Path) {
    const UniqueFd file(::open(Path.c_str(), O_RDWR | O_CLOEXEC));
    return file.Valid() && ::flock(file.Get(), LOCK_EX | LOCK_NB) == 0;
}

}  // namespace qeva::test
