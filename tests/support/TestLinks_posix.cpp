#include <system_error>

#include "support/TestLinks.h"

namespace qeva::test {

bool MakeFileLink(const std::filesystem::path& Target, const std::filesystem::path& Link) {
    std::error_code error;
    std::filesystem::create_symlink(Target, Link, error);
    return !error;
}

}  // namespace qeva::test
