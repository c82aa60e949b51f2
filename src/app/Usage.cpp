/*
 * Builds the help and version texts as strings and prints nothing itself. UsageText opens with the
 * version line, adds the part common to all platforms, and chooses between Windows and other
 * wording at two places. That choice is made at run time from the platform name, so both wordings
 * are compiled into every build.
 */
#include "app/Usage.h"

#include "util/Locations.h"

namespace qeva {

namespace {

bool IsWindowsBuild() {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test: "win64" gives 0, while "darwin" has "win" at index 3 and gives npos.
    return GetPlatform().rfind("win", 0) == 0;
}

}  // namespace

std::string VersionText() {
    return "Qeva Launcher v" + GetLauncherVersion() + " for " + GetPlatform();
}

std::string UsageText() {
    const bool windows = IsWindowsBuild();
    std::string text = VersionText() + "\n\n";
    text +=
        "Usage:\n"
        "  qeva-launcher qeva-launcher://HOST/PATH [ARGUMENTS...]  (also qeva-launcher-s://,\n"
        "                                          http:// and https://)\n"
        "  qeva-launcher DESCRIPTOR-FILE [ARGUMENTS...]\n"
        "  qeva-launcher FILE.qeva-package [ARGUMENTS...]\n"
        "      fetch and check the application's files, then start it; the ARGUMENTS\n"
        "      go to the application after its own\n"
        "  qeva-launcher --console LOCATION [ARGUMENTS...]\n"
        "      the same, shown in the terminal instead of the window\n"
        "  qeva-launcher [/REGSERVER]   register as the handler of qeva-launcher links\n";
    // Finishes the sentence that the last line of the block above begins; the leading spaces put
    // it under that line's description.
    text += windows
                ? "                               for all users (asks for administrator rights)\n"
                : "                               for the current user\n";
    text +=
        "  qeva-launcher /REGUSER      register for the current user only\n"
        "  qeva-launcher /UNREGSERVER  remove what registration added\n"
        "  qeva-launcher --help | -h | /?   this text\n"
        "  qeva-launcher --version          the version and the SHA-256 fingerprints of the\n"
        "                                   keys the launcher trusts\n"
        "\n"
        "Exit codes: 0 when the application was started (\"Done.\"); 1 when the run failed or\n"
        "was cancelled, or a registration write was refused; 0 for a location that is no\n"
        "link, descriptor or package (the log says \"ERROR: Nothing to Load.\"); 2 for\n"
        "--console without a location.\n"
        "\n"
        "Environment:\n";
    // The branches differ in the cache location, the variables that matter and where the run's log
    // goes, so a change to one of these has to be made in the branch it concerns, or in both.
    if (windows) {
        // The text is only concatenated here, so percent signs stand single; a caller has to print
        // it as data, not use it as a format string.
        text +=
            "  LOCALAPPDATA   the cache lives in %LOCALAPPDATA%\\QevaLauncher\n"
            "  TEMP, TMP      temporary files\n"
            "  http_proxy, https_proxy, all_proxy, no_proxy   the proxy; without them the\n"
            "                 user's system proxy setting\n"
            "\n"
            "Each run's log goes to the Windows event log (source \"QevaLauncher\"); the\n"
            "application's own output goes to <application>.log in its directory.\n";
    } else {
        text +=
            "  LOCALAPPDATA, XDG_DATA_HOME   the cache lives in $LOCALAPPDATA/QevaLauncher,\n"
            "                 else $XDG_DATA_HOME/QevaLauncher, else ~/.local/share/QevaLauncher\n"
            "  TEMP, TMP, TMPDIR   temporary files\n"
            "  http_proxy, https_proxy, all_proxy, no_proxy   the proxy\n"
            "  DISPLAY, WAYLAND_DISPLAY   the window; without them the terminal view\n"
            "\n"
            "Each run's log goes to syslog (tag \"QevaLauncher\"); the application's own output\n"
            "goes to <application>.log in its directory.\n";
    }
    return text;
}

}  // namespace qeva
