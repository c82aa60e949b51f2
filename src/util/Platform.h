#pragma once

#include <cstdint>
#include <string>

// The few facts and file operations the shared helpers take from the OS.
// Paths and texts are UTF-8.
namespace qeva::platform {

// Empty when the variable is unset.
std::string GetEnvironmentText(const char* Name);

// The per-user application data root, before the separator is appended.
std::string LocalAppDataRoot();
// The system temporary directory, before the separator is appended.
std::string TempDirectoryRoot();

// "win32"/"win64" on Windows, "linux64" on 64-bit Linux. May log a line.
std::string DetectPlatformToken();
// Four dot-separated numbers, or empty when they cannot be read.
std::string ReadOwnFileVersion();
std::string OwnExecutablePath();

char NativeSeparator();
// Whether names such as NUL or COM1 open a device instead of a file, as on
// Windows.
bool ReservesDeviceNames();
// Whether the file system takes names that differ in letter case, or in
// trailing dots and blanks, for one (Windows).
bool NamesIgnoreCase();
// Name with the letter case folded as the file system compares names (all
// letters, not only ASCII); unchanged where case matters.
std::string FoldNameCase(const std::string& Name);

bool DirectoryExists(const std::string& Path);
// An existing path that is not a directory.
bool FileExists(const std::string& Path);
// One level; false when it could not be made.
bool CreateOneDirectory(const std::string& Path);
// With all missing parents; raises on failure.
void CreateDirectoryTree(const std::string& Path);
// Size of the entry (a directory counts 0), or -1 when there is none.
std::int64_t EntrySize(const std::string& Path);

}  // namespace qeva::platform
