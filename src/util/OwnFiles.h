#pragma once

#include <string>
#include <string_view>

// The files the launcher itself keeps in a destination directory, next to the
// application's files. A descriptor must not list them: each run would
// overwrite them, and the next run would fetch them again.
namespace qeva {

// The lock file held for the length of a run.
std::string LockFileName();
// The script that repeats the launch: "<App>.bat" on Windows, "<App>.sh"
// elsewhere.
std::string LaunchScriptName(std::string_view App);
// The file that receives the application's standard output and error.
std::string OutputFileName(std::string_view App);
// The directory of updates on their way: staged files, the switch journal
// and the list of installed names.
std::string UpdateDirName();
// The path of Name in Destination's update directory.
std::string UpdateDirEntry(const std::string& Destination, std::string_view Name);
// The mark an optimistic run leaves when it found an installed file wrong:
// the next run verifies every file before the application starts.
std::string VerifyFirstMarkName();
// Whether the relative name lies below the update directory.
bool IsInUpdateDir(std::string_view Name);

// Whether the relative name `Name` (separators "/" or "\", "." components
// allowed) denotes one of the files above in the destination's top
// directory, or anything below the update directory. On Windows the comparison ignores ASCII letter
// case and the trailing dots and blanks the system drops from a name.
bool IsLauncherOwnFile(std::string_view Name, std::string_view App);

// Whether `App` can name the files above: not empty, no separator, no colon
// (drive or stream), not made of dots and blanks only, and on Windows no
// device name (CON, NUL, COM1, ...).
bool IsUsableAppName(std::string_view App);

}  // namespace qeva
