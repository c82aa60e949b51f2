// The registration's files as the desktop reads them: through GIO, which
// browsers and desktops use to find a link's handler, and with the modes the
// user gave them.
#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "desktop/XdgRegistration.h"
#include "support/TestSupport.h"

namespace qeva {
namespace {

namespace fs = std::filesystem;

// The program GIO would run for the entry at Path; empty when GIO ignores
// the entry.
std::string ProgramGioRuns(const fs::path& Path) {
    g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(Path.c_str());
    if (info == nullptr) {
        return {};
    }
    g_autofree char* exec = g_desktop_app_info_get_string(info, "Exec");
    g_auto(GStrv) argv = nullptr;
    if (exec == nullptr || !g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
        return {};
    }
    return argv[0];
}

TEST(XdgRegistration, GioRunsTheProgramTheEntryNames) {
    test::TempDir dir;
    for (const char* folder : {"plain", "Qeva Launcher", "a$b", "x\"y", "back\\slash", "it's",
                               "a`b", "semi;colon", "hash#", "\xc3\xa9t\xc3\xa9"}) {
        const fs::path program = dir.Path() / folder / "qeva-launcher";
        fs::create_directories(program.parent_path());
        test::WriteFile(program, "#!/bin/sh\n");
        fs::permissions(program, fs::perms::owner_all);
        const fs::path entry = dir.Path() / "qeva-launcher.desktop";
        test::WriteFile(entry, DesktopEntryText(program.string()));
        EXPECT_EQ(ProgramGioRuns(entry), program.string()) << folder;
    }
}

mode_t ModeOf(const fs::path& Path) {
    struct stat info {};
    EXPECT_EQ(::stat(Path.c_str(), &info), 0) << Path;
    return info.st_mode & 07777;
}

// A private mimeapps.list stays private through registration and its undoing.
TEST(XdgRegistration, MimeAppsKeepsItsMode) {
    test::TempDir home;
    const TXdgDirs dirs{(home.Path() / "data").string(), (home.Path() / "config").string()};
    const fs::path list = home.Path() / "config/mimeapps.list";
    const std::string before = "[Default Applications]\ntext/html=firefox.desktop;\n";
    fs::create_directories(list.parent_path());
    for (const mode_t mode : {0600, 0640, 0664}) {
        test::WriteFile(list, before);
        ASSERT_EQ(::chmod(list.c_str(), mode), 0);
        WriteXdgRegistration(dirs, "/opt/qeva/qeva-launcher");
        EXPECT_EQ(ModeOf(list), mode);
        RemoveXdgRegistration(dirs);
        EXPECT_EQ(ModeOf(list), mode);
        EXPECT_EQ(test::ReadFile(list), before);
    }
}

}  // namespace
}  // namespace qeva
