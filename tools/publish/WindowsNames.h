#pragma once

#include <string>
#include <string_view>

namespace qeva::publish {

// Whether the platform token names Windows ("win32", "win64").
bool IsWindowsPlatform(std::string_view Platform);

// Why a Windows launcher could not keep the relative name Name (either
// separator) in its destination, or empty when it can: a character Windows
// forbids in names (< > : " | ? *), a component ending in a dot or a blank
// (Windows drops them), a device name (CON, NUL, COM1, ... with any
// extension), or one of the launcher's own files for App there (.lock,
// App.bat, App.log, without regard to case). The tool runs on Linux, where
// the launcher's own rules are the Linux ones, so the Windows ones are here.
std::string WindowsNameProblem(std::string_view Name, std::string_view App);

}  // namespace qeva::publish
