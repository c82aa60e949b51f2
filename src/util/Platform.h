#pragma once

#include <cstdint>
#include <string>

// The few facts about the system that the shared helpers take from the OS;
// file operations live in util/FileIo.h.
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

}  // namespace qeva::platform
