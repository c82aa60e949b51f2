#include "FileInUse.h"

namespace qeva::test {

FileInUse::FileInUse(const std::string&) {}

FileInUse::~FileInUse() = default;

void FileInUse::Release() {}

}  // namespace qeva::test
