#include "util/Paths.h"

#include "util/Platform.h"

namespace qeva {

namespace {

std::string ReplaceSeparators(std::string_view path, char separator) {
    std::string result(path);
    for (char& c : result) {
        if (IsPathSeparator(c)) {
            c = separator;
        }
    }
    return result;
}

}  // namespace

bool IsPathSeparator(char c) {
    return c == '/' || c == '\\';
}

bool EndsWithSeparator(std::string_view path) {
    return !path.empty() && IsPathSeparator(path.back());
}

std::string WithTrailingSeparator(std::string path) {
    if (!EndsWithSeparator(path)) {
        path += platform::NativeSeparator();
    }
    return path;
}

std::string WithoutTrailingSeparators(std::string path) {
    while (EndsWithSeparator(path)) {
        path.pop_back();
    }
    return path;
}

std::string_view WithoutLeadingSeparators(std::string_view path) {
    while (!path.empty() && IsPathSeparator(path.front())) {
        path.remove_prefix(1);
    }
    return path;
}

std::string JoinPath(std::string_view directory, std::string_view name) {
    std::string path =
        directory.empty() ? std::string() : WithTrailingSeparator(std::string(directory));
    path.append(name);
    return path;
}

std::string DirectoryPart(std::string_view path) {
    const std::size_t cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut));
}

std::string_view FileNamePart(std::string_view path) {
    const std::size_t cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string ParentDirectory(std::string_view path) {
    while (path.size() > 1 && IsPathSeparator(path.back())) {
        path.remove_suffix(1);
    }
    const std::size_t cut = path.find_last_of("\\/");
    if (cut == std::string_view::npos) {
        return {};
    }
    return std::string(path.substr(0, cut == 0 ? 1 : cut));
}

std::string ToBackslashes(std::string_view path) {
    return ReplaceSeparators(path, '\\');
}
std::string ToForwardSlashes(std::string_view path) {
    return ReplaceSeparators(path, '/');
}
std::string ToNativeSeparators(std::string_view path) {
    return ReplaceSeparators(path, platform::NativeSeparator());
}

std::vector<std::string_view> PathComponents(std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        while (end < path.size() && !IsPathSeparator(path[end])) {
            ++end;
        }
        components.push_back(path.substr(start, end - start));
        if (end == path.size()) {
            return components;
        }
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
    return dots >= 2;
}

}  // namespace

bool IsSafeMemberName(std::string_view Name) {
    Name = WithoutLeadingSeparators(Name);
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

char AsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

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
    if (FullPath.starts_with("\\\\?\\") || FullPath.starts_with("\\\\.\\")) {
        return std::string(FullPath);
    }
    if (FullPath.size() > 2 && FullPath.starts_with("\\\\")) {
        return "\\\\?\\UNC\\" + std::string(FullPath.substr(2));
    }
    const bool drive = FullPath.size() >= 3 &&
                       ((FullPath[0] >= 'A' && FullPath[0] <= 'Z') ||
                        (FullPath[0] >= 'a' && FullPath[0] <= 'z')) &&
                       FullPath[1] == ':' && FullPath[2] == '\\';
    return drive ? "\\\\?\\" + std::string(FullPath) : std::string(FullPath);
}

}  // namespace qeva
