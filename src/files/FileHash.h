#pragma once

#include <string>

namespace qeva {

// SHA-1 of a file's whole contents as 40 lower-case hexadecimal digits. A file
// that cannot be opened hashes as empty input, so it never matches a listed
// digest; a read error after opening raises EInOutError.
std::string FileSha1(const std::string& Path);

}  // namespace qeva
