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

// Where the script that repeats the launch is written: the destination, a
// separator unless it already ends in one, the application's name and the
// platform's script extension.
std::string RepeatScriptName(const std::string& Destination, const std::string& App);

}  // namespace qeva
