#pragma once

#include <string>
#include <string_view>

// The per-user files that make the launcher the handler of its links and
// files on freedesktop.org desktops: a desktop entry, a shared-mime-info
// package for the file type, and the default-application choice in
// mimeapps.list. Portable text and file work; the Linux registration runs it.
namespace qeva {

// The desktop entry's file name; the taskbar progress names the program by
// it too.
inline constexpr char kDesktopEntryName[] = "qeva-launcher.desktop";
inline constexpr char kSchemeMimeType[] = "x-scheme-handler/qeva-launcher";
// Links to a server reached over TLS.
inline constexpr char kSecureSchemeMimeType[] = "x-scheme-handler/qeva-launcher-s";
inline constexpr char kFileMimeType[] = "application/x-qeva-launcher";

// The base directories of the user's data and configuration.
struct TXdgDirs {
    std::string DataHome;    // $XDG_DATA_HOME, by default ~/.local/share
    std::string ConfigHome;  // $XDG_CONFIG_HOME, by default ~/.config
};

// The directories from the values of HOME, XDG_DATA_HOME and XDG_CONFIG_HOME
// (empty when unset). A relative XDG value does not count. A field is empty
// when neither its variable nor HOME gives an absolute path.
TXdgDirs XdgDirs(const std::string& Home, const std::string& DataHome,
                 const std::string& ConfigHome);

// The program path as one argument of a desktop entry's Exec key: quoted only
// where the entry rules require it (some openers cannot run a quoted path),
// and escaped as a string value. Raises QevaError for a path that no entry
// can carry so that desktops run it: with control characters, not UTF-8, or
// with a "%" (GIO ignores an entry whose program holds the escaped "%%").
std::string DesktopExecProgram(const std::string& ExecutablePath);

std::string DesktopEntryText(const std::string& ExecutablePath);
std::string MimePackageText();

// mimeapps.list with our entry first in the default-application lists of our
// three types (the two schemes and the file type); every other line, entry
// and group stays as it was.
std::string AddDefaultHandler(std::string_view MimeApps);
// mimeapps.list without our entry: a list that held only ours goes, and so
// does a [Default Applications] group left empty. Undoes AddDefaultHandler.
std::string RemoveDefaultHandler(std::string_view MimeApps);

// Writes the desktop entry and the MIME package and makes the launcher the
// default handler. Every file is written under a temporary name and renamed,
// so a crash never leaves half a file. Raises QevaError or EInOutError.
void WriteXdgRegistration(const TXdgDirs& Dirs, const std::string& ExecutablePath);
// Removes what WriteXdgRegistration added; raises like it.
void RemoveXdgRegistration(const TXdgDirs& Dirs);

// Where the files go, for the tools that index them.
std::string ApplicationsDir(const TXdgDirs& Dirs);
std::string MimeDir(const TXdgDirs& Dirs);

}  // namespace qeva
