#pragma once

#include <filesystem>

namespace qeva::test {

// Makes `Link` a symbolic link to the file `Target`. False where the system
// (or the account) cannot: Windows without the right to, or wine, whose
// links are no reparse points a Windows program could see.
bool MakeFileLink(const std::filesystem::path& Target, const std::filesystem::path& Link);

// Makes a named pipe (FIFO) at `Path`; false where the system has none in
// its file system (Windows).
bool MakeFifo(const std::filesystem::path& Path);
// Opens the FIFO for writing and closes it again, which lets a reader that
// is blocked in opening it go on (to the end of its data).
void ReleaseFifoReader(const std::filesystem::path& Path);

}  // namespace qeva::test
