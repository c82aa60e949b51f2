#pragma once

#include <filesystem>

namespace qeva::test {

// Makes `Link` a symbolic link to the file `Target`. False where the system
// (or the account) cannot: Windows without the right to, or wine, whose
// links are no reparse points a Windows program could see.
bool MakeFileLink(const std::filesystem::path& Target, const std::filesystem::path& Link);

}  // namespace qeva::test
