#include "desktop/XdgRegistration.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "util/FileIo.h"
#include "util/SecureRandom.h"
#include "util/Text.h"

namespace qeva {

namespace {

constexpr char kDefaultGroup[] = "[Default Applications]";
// mimeapps.list is a small file; anything larger is not edited.
constexpr std::int64_t kMaxMimeAppsSize = 1024 * 1024;

std::vector<std::string> SplitLines(std::string_view Text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < Text.size()) {
        const auto end = Text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(Text.substr(start));
            break;
        }
        lines.emplace_back(Text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string JoinLines(const std::vector<std::string>& Lines) {
    std::string text;
    for (const auto& line : Lines) {
        text += line;
        text += '\n';
    }
    return text;
}

bool IsGroupHeader(std::string_view Line) {
    return TrimBlanks(Line).starts_with('[');
}

// The key of a "key=value" line; empty for comments, blank lines and headers.
std::string_view KeyOf(std::string_view Line) {
    const auto trimmed = TrimBlanks(Line);
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == '[') {
        return {};
    }
    const auto equals = Line.find('=');
    return equals == std::string_view::npos ? std::string_view()
                                            : TrimBlanks(Line.substr(0, equals));
}

// The line up to its "=", spacing kept, and what follows.
std::string_view KeyPartOf(std::string_view Line) {
    return Line.substr(0, Line.find('=') + 1);
}

std::string_view ValueOf(std::string_view Line) {
    return Line.substr(Line.find('=') + 1);
}

// In the order registration adds their lines.
constexpr const char* kOurTypes[] = {kSchemeMimeType, kSecureSchemeMimeType, kFileMimeType};

bool IsOurType(std::string_view Key) {
    return std::find(std::begin(kOurTypes), std::end(kOurTypes), Key) != std::end(kOurTypes);
}

// The ";"-separated list without our entry (each item that is ours goes
// with the separator after it), every other item and separator as it was.
std::string WithoutOurEntry(std::string_view List) {
    std::string rest;
    std::size_t start = 0;
    for (;;) {
        const auto end = List.find(';', start);
        const auto item = List.substr(start, end == std::string_view::npos ? end : end - start + 1);
        if (TrimBlanks(item.substr(0, item.find(';'))) != kDesktopEntryName) {
            rest += item;
        }
        if (end == std::string_view::npos) {
            return rest;
        }
        start = end + 1;
    }
}

bool IsOurEntryFirst(std::string_view List) {
    return TrimBlanks(List.substr(0, List.find(';'))) == kDesktopEntryName;
}

// The value with our entry first. A value that names nothing else gets our
// entry without the closing ";", so that the line it was (empty, or made of
// separators) comes back when our entry goes: a line registration adds
// itself always ends in ";".
std::string WithOurEntryFirst(std::string_view List) {
    if (IsOurEntryFirst(List)) {
        return std::string(List);
    }
    const std::string rest = WithoutOurEntry(List);
    return rest.empty() ? std::string(kDesktopEntryName) : kDesktopEntryName + (";" + rest);
}

// Undoes WithOurEntryFirst; none when the line goes altogether.
std::optional<std::string> WithoutOurFirstEntry(std::string_view List) {
    const std::string ours = std::string(kDesktopEntryName) + ";";
    if (List == ours) {
        return std::nullopt;
    }
    if (List.starts_with(ours)) {
        return std::string(List.substr(ours.size()));
    }
    return WithoutOurEntry(List);
}

// The text with the line break at its end that Original has, or has not.
std::string WithEndingOf(std::string Text, std::string_view Original) {
    if (!Original.empty() && Original.back() != '\n' && !Text.empty() && Text.back() == '\n') {
        Text.pop_back();
    }
    return Text;
}

// The lines of the [Default Applications] group: [begin, end) after the
// header; begin is 0 when the file has no such group.
struct TGroupRange {
    std::size_t Header = 0;
    std::size_t Begin = 0;
    std::size_t End = 0;
};

TGroupRange FindDefaultGroup(const std::vector<std::string>& Lines) {
    for (std::size_t i = 0; i < Lines.size(); ++i) {
        if (TrimBlanks(Lines[i]) == kDefaultGroup) {
            std::size_t end = i + 1;
            while (end < Lines.size() && !IsGroupHeader(Lines[end])) {
                ++end;
            }
            return {i, i + 1, end};
        }
    }
    return {};
}

std::string ReadSmallFile(const std::string& Path, bool& Exists) {
    InputFile file;
    Exists = file.Open(Path);
    if (!Exists) {
        return {};
    }
    const auto size = file.Size();
    if (size < 0 || size > kMaxMimeAppsSize) {
        throw EInOutError("Not a small regular file: " + Path);
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    text.resize(file.Read(text.data(), text.size()));
    return text;
}

// Writes beside the final name and renames, so that readers see the old file
// or the whole new one, never a part. A file replaced keeps its mode: a
// private mimeapps.list stays private.
void WriteFileWhole(const std::string& Path, const std::string& Text) {
    const std::string temp = Path + "." + Hex16(SecureRandom63()) + ".tmp";
    struct TTempGuard {
        const std::string& Path;
        bool Keep = false;
        ~TTempGuard() {
            if (!Keep) {
                DeleteFileByName(Path);
            }
        }
    } guard{temp};
    OutputFile file;
    if (!file.CreateNewWithModeOf(temp, Path)) {
        guard.Keep = true;  // not ours
        throw EInOutError("Cannot create " + temp);
    }
    file.Write(Text.data(), Text.size());
    file.Close();
    MoveFileReplacing(temp, Path);
    guard.Keep = true;
}

std::string Join(const std::string& Directory, const char* Name) {
    return Directory + "/" + Name;
}

std::string DesktopEntryPath(const TXdgDirs& Dirs) {
    return Join(ApplicationsDir(Dirs), kDesktopEntryName);
}

std::string MimePackagePath(const TXdgDirs& Dirs) {
    return Join(MimeDir(Dirs), "packages/qeva-launcher.xml");
}

// A mimeapps.list that links elsewhere (a dotfile kept in a repository) is
// edited where it lives; the link stays.
std::string MimeAppsPath(const TXdgDirs& Dirs) {
    const std::string path = Join(Dirs.ConfigHome, "mimeapps.list");
    const std::string target = ResolvePath(path);
    return target.empty() ? path : target;
}

void CheckDirs(const TXdgDirs& Dirs) {
    if (Dirs.DataHome.empty() || Dirs.ConfigHome.empty()) {
        throw QevaError("Neither HOME nor XDG_DATA_HOME and XDG_CONFIG_HOME name a directory");
    }
}

}  // namespace

TXdgDirs XdgDirs(const std::string& Home, const std::string& DataHome,
                 const std::string& ConfigHome) {
    const auto choose = [&](const std::string& Value, const char* Default) {
        if (Value.starts_with('/')) {
            return Value;
        }
        return Home.starts_with('/') ? Home + Default : std::string();
    };
    return {choose(DataHome, "/.local/share"), choose(ConfigHome, "/.config")};
}

std::string DesktopExecProgram(const std::string& ExecutablePath) {
    for (const unsigned char c : ExecutablePath) {
        if (c < 0x20 || c == 0x7f) {
            throw QevaError("The program path has a control character: " + ExecutablePath);
        }
    }
    // A desktop entry is UTF-8; readers drop a value that is not.
    if (!IsValidUtf8(ExecutablePath)) {
        throw QevaError("The program path is not UTF-8, which a desktop entry cannot hold: " +
                        ExecutablePath);
    }
    // GIO looks for the program as written, before it turns "%%" back into
    // "%": it would find none and ignore the entry.
    if (ExecutablePath.find('%') != std::string::npos) {
        throw QevaError(
            "The program path has a \"%\", which desktops cannot run from an "
            "entry; move the launcher to a folder without one: " +
            ExecutablePath);
    }
    std::string argument = ExecutablePath;
    if (ExecutablePath.find_first_of(" \t\n\"'\\><~|&;$*?#`()") != std::string::npos) {
        argument = "\"";
        for (const char c : ExecutablePath) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') {
                argument += '\\';
            }
            argument += c;
        }
        argument += '"';
    }
    std::string value;
    for (const char c : argument) {
        if (c == '\\') {
            value += "\\\\";  // the string-value escape, applied after quoting
        } else {
            value += c;
        }
    }
    return value;
}

std::string DesktopEntryText(const std::string& ExecutablePath) {
    return std::string(
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Qeva Launcher\n"
               "Comment=Downloads and starts the application a qeva-launcher link names\n"
               // The hicolor theme's icon of the Debian package; where it is
               // missing (a program run from a build tree) desktops show
               // their generic one.
               "Icon=qeva-launcher\n"
               "Exec=") +
           DesktopExecProgram(ExecutablePath) +
           " %u\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "MimeType=" +
           kSchemeMimeType + ";" + kSecureSchemeMimeType + ";" + kFileMimeType + ";\n";
}

std::string MimePackageText() {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
               "  <mime-type type=\"") +
           kFileMimeType +
           "\">\n"
           "    <comment>Qeva Launcher link</comment>\n"
           "    <glob pattern=\"*.qeva-launcher\"/>\n"
           "  </mime-type>\n"
           "</mime-info>\n";
}

std::string AddDefaultHandler(std::string_view MimeApps) {
    auto lines = SplitLines(MimeApps);
    auto group = FindDefaultGroup(lines);
    if (group.Begin == 0) {
        lines.emplace_back(kDefaultGroup);
        group = {lines.size() - 1, lines.size(), lines.size()};
    }
    for (const char* type : kOurTypes) {
        bool found = false;
        for (std::size_t i = group.Begin; i < group.End && !found; ++i) {
            if (KeyOf(lines[i]) == type) {
                lines[i] = std::string(KeyPartOf(lines[i])) + WithOurEntryFirst(ValueOf(lines[i]));
                found = true;
            }
        }
        if (!found) {
            // At the group's end, before the blank lines that part it from the next.
            std::size_t at = group.End;
            while (at > group.Begin && TrimBlanks(lines[at - 1]).empty()) {
                --at;
            }
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at),
                         std::string(type) + "=" + kDesktopEntryName + ";");
            ++group.End;
        }
    }
    // A file whose last line had no line break keeps it that way.
    return WithEndingOf(JoinLines(lines), MimeApps);
}

std::string RemoveDefaultHandler(std::string_view MimeApps) {
    auto lines = SplitLines(MimeApps);
    const auto group = FindDefaultGroup(lines);
    if (group.Begin == 0) {
        return std::string(MimeApps);
    }
    std::vector<std::string> kept(lines.begin(), lines.begin() + group.Begin);
    bool groupHasEntries = false;
    for (std::size_t i = group.Begin; i < group.End; ++i) {
        const auto key = KeyOf(lines[i]);
        if (IsOurType(key)) {
            const std::optional<std::string> rest = WithoutOurFirstEntry(ValueOf(lines[i]));
            if (!rest) {
                continue;
            }
            lines[i] = std::string(KeyPartOf(lines[i])) + *rest;
        }
        groupHasEntries = groupHasEntries || !TrimBlanks(lines[i]).empty();
        kept.push_back(lines[i]);
    }
    if (!groupHasEntries) {
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(group.Header));
    }
    kept.insert(kept.end(), lines.begin() + static_cast<std::ptrdiff_t>(group.End), lines.end());
    return WithEndingOf(JoinLines(kept), MimeApps);
}

std::string ApplicationsDir(const TXdgDirs& Dirs) {
    return Join(Dirs.DataHome, "applications");
}

std::string MimeDir(const TXdgDirs& Dirs) {
    return Join(Dirs.DataHome, "mime");
}

void WriteXdgRegistration(const TXdgDirs& Dirs, const std::string& ExecutablePath) {
    CheckDirs(Dirs);
    const std::string entry = DesktopEntryText(ExecutablePath);
    CreateDirectoryTree(ApplicationsDir(Dirs));
    CreateDirectoryTree(MimeDir(Dirs) + "/packages");
    CreateDirectoryTree(Dirs.ConfigHome);
    WriteFileWhole(DesktopEntryPath(Dirs), entry);
    WriteFileWhole(MimePackagePath(Dirs), MimePackageText());
    bool exists = false;
    const std::string mimeApps = ReadSmallFile(MimeAppsPath(Dirs), exists);
    const std::string edited = AddDefaultHandler(mimeApps);
    if (!exists || edited != mimeApps) {
        WriteFileWhole(MimeAppsPath(Dirs), edited);
    }
}

void RemoveXdgRegistration(const TXdgDirs& Dirs) {
    CheckDirs(Dirs);
    bool exists = false;
    const std::string mimeApps = ReadSmallFile(MimeAppsPath(Dirs), exists);
    if (exists) {
        const std::string edited = RemoveDefaultHandler(mimeApps);
        if (edited != mimeApps) {
            // A file that held only our choice was made by registration.
            if (edited.find_first_not_of(" \t\r\n") == std::string::npos) {
                DeleteFileByName(MimeAppsPath(Dirs));
            } else {
                WriteFileWhole(MimeAppsPath(Dirs), edited);
            }
        }
    }
    DeleteFileByName(DesktopEntryPath(Dirs));
    DeleteFileByName(MimePackagePath(Dirs));
}

}  // namespace qeva
