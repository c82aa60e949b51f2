/*
 * Takes path texts apart, joins them and judges them by their characters alone, without asking the
 * file system. PathComponents is the common ground: the member name check, the device check and
 * the file key walk its pieces, so they agree on where a component starts and ends. Functions that
 * return views point into the caller's text, which must outlive them. Rules that depend on the
 * system come from platform calls or, in FileNameKey, from the caller's flag.
 */
#include "util/Paths.h"

#include "util/Platform.h"

namespace qeva {

namespace {

std::string ReplaceSeparators(std::string_view Path, char Separator) {
    std::string result(Path);
    for (char& c : result) {
        if (IsPathSeparator(c)) {
            c = Separator;
        }
    }
    return result;
}

}  // namespace

bool IsPathSeparator(char C) {
    return C == '/' || C == '\\';
}

bool EndsWithSeparator(std::string_view Path) {
    return !Path.empty() && IsPathSeparator(Path.back());
}

std::string WithTrailingSeparator(std::string Path) {
    if (!EndsWithSeparator(Path)) {
        Path += platform::NativeSeparator();
    }
    return Path;
}

std::string WithoutTrailingSeparators(std::string Path) {
    while (EndsWithSeparator(Path)) {
        Path.pop_back();
    }
    return Path;
}

std::string_view WithoutLeadingSeparators(std::string_view Path) {
    while (!Path.empty() && IsPathSeparator(Path.front())) {
        Path.remove_prefix(1);
    }
    return Path;
}

std::string JoinPath(std::string_view Directory, std::string_view Name) {
    // WithTrailingSeparator would turn an empty directory into a lone separator and make the name
    // absolute, so that case is taken out first.
    std::string path =
        Directory.empty() ? std::string() : WithTrailingSeparator(std::string(Directory));
    path.append(Name);
    return path;
}

// A file directly under the root gives an empty text, since "/a" has its cut at 0. ParentDirectory
// keeps the root instead.
std::string DirectoryPart(std::string_view Path) {
    const std::size_t cut = Path.find_last_of("\\/");
    return cut == std::string_view::npos ? std::string() : std::string(Path.substr(0, cut));
}

std::string_view FileNamePart(std::string_view Path) {
    const std::size_t cut = Path.find_last_of("\\/");
    return cut == std::string_view::npos ? Path : Path.substr(cut + 1);
}

std::string ParentDirectory(std::string_view Path) {
    // Stops at one character so that a root such as "/" is not trimmed to nothing.
    while (Path.size() > 1 && IsPathSeparator(Path.back())) {
        Path.remove_suffix(1);
    }
    const std::size_t cut = Path.find_last_of("\\/");
    if (cut == std::string_view::npos) {
        return {};
    }
    // A cut at 0 means the separator is the root itself: "/a" gives "/", while "a/b" with its cut
    // at 1 gives "a".
    return std::string(Path.substr(0, cut == 0 ? 1 : cut));
}

std::string ToBackslashes(std::string_view Path) {
    return ReplaceSeparators(Path, '\\');
}
std::string ToForwardSlashes(std::string_view Path) {
    return ReplaceSeparators(Path, '/');
}
std::string ToNativeSeparators(std::string_view Path) {
    return ReplaceSeparators(Path, platform::NativeSeparator());
}

std::vector<std::string_view> PathComponents(std::string_view Path) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        while (end < Path.size() && !IsPathSeparator(Path[end])) {
            ++end;
        }
        components.push_back(Path.substr(start, end - start));
        if (end == Path.size()) {
            return components;
        }
        // At most the text's size, so a trailing separator leads to one more round with an empty
        // component: "a/" gives "a" and "".
        start = end + 1;
    }
}

namespace {

// Windows drops trailing dots and blanks from a path component, so "..." and
// ".. " can mean the parent directory there.
bool IsParentLike(std::string_view Component) {
    std::size_t dots = 0;
    for (char c : Component) {
        if (c == '.') {
            ++dots;
        } else if (c != ' ') {
            return false;
        }
    }
    // One dot is the directory itself; ". ." and "... " hold two or more and make IsSafeMemberName
    // refuse the name.
    return dots >= 2;
}

}  // namespace

bool IsSafeMemberName(std::string_view Name) {
    Name = WithoutLeadingSeparators(Name);
    // Tested after the leading separators are gone, so "//" counts as empty.
    if (Name.empty() || Name.find(':') != std::string_view::npos) {
        return false;
    }
    for (std::string_view component : PathComponents(Name)) {
        if (IsParentLike(component)) {
            return false;
        }
    }
    return true;
}

}  // namespace qeva

namespace qeva {

namespace {

char AsciiUpper(char C) {
    return C >= 'a' && C <= 'z' ? static_cast<char>(C - 'a' + 'A') : C;
}

// Upper must already be in upper case, since only Text is folded.
bool EqualsAsciiUpper(std::string_view Text, std::string_view Upper) {
    if (Text.size() != Upper.size()) {
        return false;
    }
    for (std::size_t i = 0; i < Text.size(); ++i) {
        if (AsciiUpper(Text[i]) != Upper[i]) {
            return false;
        }
    }
    return true;
}

// Windows ignores the dots and blanks a component ends in.
std::string_view WithoutTrailingDotsAndBlanks(std::string_view Component) {
    while (!Component.empty() && (Component.back() == '.' || Component.back() == ' ')) {
        Component.remove_suffix(1);
    }
    return Component;
}

}  // namespace

// "nul.txt" and "COM1 .log" are devices: their stems come out as "nul" and "COM1".
bool IsWindowsDeviceName(std::string_view Component) {
    // What counts is the part before the first dot, without its blanks.
    std::string_view stem = Component.substr(0, Component.find('.'));
    while (!stem.empty() && stem.back() == ' ') {
        stem.remove_suffix(1);
    }
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (EqualsAsciiUpper(stem, device)) {
            return true;
        }
    }
    if (stem.size() < 4) {
        return false;
    }
    const std::string_view port = stem.substr(0, 3);
    if (!EqualsAsciiUpper(port, "COM") && !EqualsAsciiUpper(port, "LPT")) {
        return false;
    }
    // Whatever follows the three letters must be one digit, so "COM10" is an ordinary name.
    const std::string_view number = stem.substr(3);
    // The superscript digits one to three, in UTF-8.
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

bool NamesDevice(std::string_view Name) {
    if (!platform::ReservesDeviceNames()) {
        return false;
    }
    for (std::string_view component : PathComponents(Name)) {
        if (IsWindowsDeviceName(component)) {
            return true;
        }
    }
    return false;
}

std::string FileNameKey(std::string_view Name, bool WindowsRules) {
    std::string key;
    for (std::string_view component : PathComponents(Name)) {
        if (WindowsRules) {
            component = WithoutTrailingDotsAndBlanks(component);
        }
        if (component.empty()) {
            continue;
        }
        // Written only between components that are kept: "/a//B. " gives "A/B" with the Windows
        // rules and "a/B. " without.
        if (!key.empty()) {
            key += '/';
        }
        for (char c : component) {
            key += WindowsRules ? AsciiUpper(c) : c;
        }
    }
    return key;
}

std::string ExtendedPathForm(std::string_view FullPath) {
    // Must come first: these forms also begin with two backslashes and would otherwise be taken
    // for a share.
    if (FullPath.starts_with("\\\\?\\") || FullPath.starts_with("\\\\.\\")) {
        return std::string(FullPath);
    }
    if (FullPath.size() > 2 && FullPath.starts_with("\\\\")) {
        return "\\\\?\\UNC\\" + std::string(FullPath.substr(2));
    }
    // Windows does not turn "/" into "\" behind the extended prefix, so only a drive followed by a
    // backslash gets it. "C:/x" stays unchanged, as does the relative "C:x".
    const bool drive = FullPath.size() >= 3 &&
                       ((FullPath[0] >= 'A' && FullPath[0] <= 'Z') ||
                        (FullPath[0] >= 'a' && FullPath[0] <= 'z')) &&
                       FullPath[1] == ':' && FullPath[2] == '\\';
    return drive ? "\\\\?\\" + std::string(FullPath) : std::string(FullPath);
}

}  // namespace qeva
