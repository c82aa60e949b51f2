#pragma once

#include <string>

namespace qeva {

// The program a launch starts. A launch path of exactly "${javaExe}" (case
// matters) names the first java program found below the destination, and
// stays "${javaExe}" when there is none, so that the start fails. Any other
// launch path is appended to the destination as it stands: it brings its own
// leading separator.
std::string ResolveProgramPath(const std::string& Destination, const std::string& LaunchPath);

// The first file below `Directory`, in any subdirectory, that the platform
// counts as the java program; empty when there is none. Shallower files come
// first, names in byte order within a directory; directory links are not
// followed.
std::string FindJavaProgram(const std::string& Directory);

// Where the launcher's own files of a launch are written: the destination, a
// separator unless it already ends in one, and the file's name (OwnFiles.h):
// the script that repeats the launch, and the application's output.
std::string RepeatScriptName(const std::string& Destination, const std::string& App);
std::string OutputFilePath(const std::string& Destination, const std::string& App);

// Whether a launch path stays inside the destination it is appended to: one
// leading separator is its own, the rest must be a safe relative name (no
// "..", no colon, no further leading separator). "${javaExe}" is allowed.
bool IsSafeLaunchPath(const std::string& LaunchPath);

}  // namespace qeva
