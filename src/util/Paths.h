#pragma once

#include <string>
#include <string_view>
#include <vector>

// Path texts as the launcher builds them. Both "/" and "\" count as a
// separator wherever a path is read, since descriptors, archives and the
// environment use either; joins append the platform's own separator.
namespace qeva {

bool IsPathSeparator(char C);
bool EndsWithSeparator(std::string_view Path);

// The path with the platform's separator appended unless it already ends in
// one; an empty path becomes the separator alone.
std::string WithTrailingSeparator(std::string Path);
std::string WithoutTrailingSeparators(std::string Path);
std::string_view WithoutLeadingSeparators(std::string_view Path);

// `Name` below `Directory`; an empty directory leaves the name as it is.
std::string JoinPath(std::string_view Directory, std::string_view Name);
// Everything before the last separator, or empty when there is none.
std::string DirectoryPart(std::string_view Path);
// The text after the last separator (all of it when there is none).
std::string_view FileNamePart(std::string_view Path);
// The directory that holds the path's last component, trailing separators
// ignored: "a/b/" gives "a", "/a" gives "/" (a root stays a root), a name
// without a separator gives an empty text.
std::string ParentDirectory(std::string_view Path);
// The texts between separators, empty ones included ("a//b" gives "a", "",
// "b"; an empty path gives one empty component).
std::vector<std::string_view> PathComponents(std::string_view Path);

// Whether a relative name stays inside any directory it is joined to: not
// empty once leading separators are dropped (joining drops them too), no
// drive letter or other colon, no ".." component (nor one Windows would read
// as ".."), with "/" and "\" both taken as separators.
bool IsSafeMemberName(std::string_view Name);

// Whether Windows takes one path component for a device rather than a file:
// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9 and LPT0-9 (also with the
// superscript digits 1-3), in any letter case, alone or followed by blanks,
// a dot and anything after it.
bool IsWindowsDeviceName(std::string_view Component);
// Whether some component of Name is a device name on this platform.
bool NamesDevice(std::string_view Name);

// The text under which a file system knows the file that a relative name
// names: separators and empty components no longer count, and with the
// Windows rules neither do trailing dots and blanks of a component nor the
// case of ASCII letters. Two names with one key are one file.
std::string FileNameKey(std::string_view Name, bool WindowsRules);

// A full Windows path (C:\x, \\server\share\x) in the extended form that
// lifts the length limit (\\?\C:\x, \\?\UNC\server\share\x); a path already
// in such a form, or not a full one, stays as it is.
std::string ExtendedPathForm(std::string_view FullPath);

std::string ToBackslashes(std::string_view Path);
std::string ToForwardSlashes(std::string_view Path);
// The platform's own separator: "\" on Windows, "/" elsewhere.
std::string ToNativeSeparators(std::string_view Path);

}  // namespace qeva
