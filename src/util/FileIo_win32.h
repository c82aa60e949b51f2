#pragma once

#include <string>

// The wide path forms every file-system call of the Windows build uses.
namespace qeva {

// Path for a wide file-system call: made full and put in the extended form
// (\\?\C:\..., \\?\UNC\...), so that no call is held to the old limit of
// 260 characters. An empty path stays empty.
std::wstring FileSystemPath(const std::string& Path);

// Clears the read-only attribute of an existing file, which would refuse
// its replacement or deletion; true when it was set and is now cleared.
bool ClearReadOnly(const std::wstring& SystemPath);

}  // namespace qeva
