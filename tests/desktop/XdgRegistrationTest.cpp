/*
 * Checks how the launcher registers itself as a link handler on a freedesktop desktop, from the
 * choice of base directories through the generated texts to the files on disk. The text functions
 * are tested first as plain string transformations; the file tests then take the same functions'
 * output as the expected content, so they mainly check placement, repetition and undoing. The
 * central rule is that a mimeapps.list that did not name the launcher before registration comes
 * back byte for byte on removal. Each test that writes files does so in a temporary home.
 */
#include "desktop/XdgRegistration.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/TestLinks.h"
#include "support/TestSupport.h"
#include "util/Errors.h"

namespace qeva {
namespace {

TEST(XdgRegistration, DirectoriesFollowTheBaseDirectoryRules) {
    struct Case {
        std::string home, data, config;
        std::string wantData, wantConfig;
    };
    // An absolute value wins even when there is no home. A side with neither comes out empty, not
    // as a path such as "/.config" built from an empty home.
    for (const auto& c :
         std::vector<Case>{{"/home/u", "", "", "/home/u/.local/share", "/home/u/.config"},
                           {"/home/u", "/d", "/c", "/d", "/c"},
                           // Relative values do not count.
                           {"/home/u", "d", "c", "/home/u/.local/share", "/home/u/.config"},
                           {"", "/d", "", "/d", ""},
                           {"", "", "", "", ""}}) {
        const TXdgDirs dirs = XdgDirs(c.home, c.data, c.config);
        EXPECT_EQ(dirs.DataHome, c.wantData) << c.home << " " << c.data;
        EXPECT_EQ(dirs.ConfigHome, c.wantConfig) << c.home << " " << c.config;
    }
}

// Quoted only where the rules demand it: an opener that strips no quotes
// would otherwise look for a program whose name begins with one.
TEST(XdgRegistration, TheExecProgramIsQuotedOnlyWhereRequired) {
    struct Case {
        std::string path, exec;
    };
    // Two layers of escaping are stacked. Inside the quotes a dollar sign, double quote or
    // backslash takes a backslash, and the entry's string syntax then doubles every backslash. So
    // $ becomes \$ and then \\$, and a single backslash in the path ends up as four. A space or an
    // apostrophe needs the quotes but no escape, and valid UTF-8 needs neither.
    for (const auto& c : std::vector<Case>{
             {"/opt/qeva/bin/qeva-launcher", "/opt/qeva/bin/qeva-launcher"},
             {"/opt/Qeva Launcher/qeva-launcher", R"("/opt/Qeva Launcher/qeva-launcher")"},
             {"/opt/a$b/q", R"("/opt/a\\$b/q")"},
             {"/opt/x\"y/q", R"("/opt/x\\"y/q")"},
             {"/opt/back\\slash/q", R"("/opt/back\\\\slash/q")"},
             {"/opt/it's/q", R"("/opt/it's/q")"},
             {"/opt/\xc3\xa9t\xc3\xa9/q", "/opt/\xc3\xa9t\xc3\xa9/q"}}) {
        EXPECT_EQ(DesktopExecProgram(c.path), c.exec) << c.path;
    }
}

// What no entry can carry so that a desktop runs it is refused, before
// anything is written: registration then fails instead of leaving an entry
// that openers ignore.
TEST(XdgRegistration, AProgramPathNoEntryCanCarryIsRefused) {
    // Three kinds of path are refused: those with control characters, those with a percent sign,
    // whether or not a field code such as %u follows, and those that are not valid UTF-8, for
    // example the lead byte 0xC3 followed directly by a slash.
    for (const char* path : {"/opt/a\nb/q", "/opt/a\tb/q", "/opt/100%/q", "/opt/%u/q",
                             "/opt/caf\xe9/q", "/opt/\xff/q", "/opt/\xc3/q"}) {
        EXPECT_THROW(DesktopExecProgram(path), QevaError) << path;
        EXPECT_THROW(DesktopEntryText(path), QevaError) << path;
        test::TempDir home;
        const TXdgDirs dirs{(home.Path() / "data").string(), (home.Path() / "config").string()};
        EXPECT_THROW(WriteXdgRegistration(dirs, path), QevaError) << path;
        // Empty means that not even a folder was made, so the path has to be checked before the
        // data and config directories are created.
        EXPECT_TRUE(std::filesystem::is_empty(home.Path())) << path;
    }
}

TEST(XdgRegistration, TheDesktopEntryHandsTheLinkOverAndStaysOutOfMenus) {
    const std::string text = DesktopEntryText("/opt/Qeva Launcher/qeva-launcher");
    // With position 0, rfind can match only at the very start, so the group header must be the
    // first bytes of the entry.
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    for (const char* line : {"\nExec=\"/opt/Qeva Launcher/qeva-launcher\" %u\n",
                             "\nNoDisplay=true\n", "\nType=Application\n", "\nIcon=qeva-launcher\n",
                             "\nMimeType=x-scheme-handler/qeva-launcher;x-scheme-handler/"
                             "qeva-launcher-s;application/x-qeva-launcher;\n"}) {
        // The newlines on both sides make each match a whole line; a key with extra text before or
        // after it does not pass.
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    EXPECT_NE(MimePackageText().find("<mime-type type=\"application/x-qeva-launcher\">\n"
                                     "    <comment>Qeva Launcher link</comment>\n"
                                     "    <glob pattern=\"*.qeva-launcher\"/>"),
              std::string::npos);
}

// The order matters, since the expected texts are compared exactly: keys that are missing are
// appended in this order.
constexpr char kOurs[] =
    "x-scheme-handler/qeva-launcher=qeva-launcher.desktop;\n"
    "x-scheme-handler/qeva-launcher-s=qeva-launcher.desktop;\n"
    "application/x-qeva-launcher=qeva-launcher.desktop;\n";

// Registration puts our entry first; unregistration gives back the text as
// it was, whatever else the file holds.
TEST(XdgRegistration, MimeAppsEditsKeepEveryOtherEntryAndUndoExactly) {
    struct Case {
        std::string before, registered;
    };
    const std::string others = "[Added Associations]\ntext/plain=gedit.desktop;\n";
    // A missing group is added at the end of the file, and missing keys go to the end of the group
    // but ahead of its trailing blank line. A key that exists is edited in its own line, so only
    // the others are appended.
    for (const auto& c : std::vector<Case>{
             {"", std::string("[Default Applications]\n") + kOurs},
             {others, others + "[Default Applications]\n" + kOurs},
             {"[Default Applications]\ntext/html=firefox.desktop;\n\n" + others,
              "[Default Applications]\ntext/html=firefox.desktop;\n" + std::string(kOurs) + "\n" +
                  others},
             // Another handler of the scheme stays behind ours.
             {"# mine\n[Default Applications]\nx-scheme-handler/qeva-launcher=other.desktop\n"
              "text/html=firefox.desktop;\n",
              "# mine\n[Default Applications]\n"
              "x-scheme-handler/qeva-launcher=qeva-launcher.desktop;other.desktop\n"
              "text/html=firefox.desktop;\n"
              "x-scheme-handler/qeva-launcher-s=qeva-launcher.desktop;\n"
              "application/x-qeva-launcher=qeva-launcher.desktop;\n"},
             {"[Default Applications]\napplication/x-qeva-launcher = a.desktop;b.desktop;\n",
              "[Default Applications]\napplication/x-qeva-launcher =qeva-launcher.desktop; "
              "a.desktop;b.desktop;\n"
              "x-scheme-handler/qeva-launcher=qeva-launcher.desktop;\n"
              "x-scheme-handler/qeva-launcher-s=qeva-launcher.desktop;\n"}}) {
        const std::string registered = AddDefaultHandler(c.before);
        EXPECT_EQ(registered, c.registered) << c.before;
        EXPECT_EQ(AddDefaultHandler(registered), registered) << "twice: " << c.before;
        // Exact undo depends on inserting "qeva-launcher.desktop;" directly after the equals sign
        // and touching nothing else. In "= a.desktop;b.desktop;" the space therefore stays in
        // front of a.desktop, and "other.desktop" gains no closing semicolon. Tidying either would
        // lose what the user wrote.
        EXPECT_EQ(RemoveDefaultHandler(registered), c.before);
    }
    // Every line and byte of the user's file comes back, whatever its shape.
    for (const std::string& before : {
             // A key that was already there with an empty value must come back as an empty key,
             // while a line that registration added must vanish entirely. The registered text has
             // to keep these two apart. The other shapes cover a missing final newline, CRLF line
             // ends and a file without any group.
             std::string("[Default Applications]\nx-scheme-handler/qeva-launcher=\n"),
             std::string("[Default Applications]\nx-scheme-handler/qeva-launcher=;\n"
                         "application/x-qeva-launcher= \n"),
             std::string("[Default Applications]\nx-scheme-handler/qeva-launcher=a.desktop;;\n"),
             std::string("[Default Applications]\ntext/html=firefox.desktop;"),
             std::string("[Default Applications]\nx-scheme-handler/qeva-launcher="),
             std::string("[Added Associations]\ntext/plain=gedit.desktop"),
             std::string("[Default Applications]\r\ntext/html=firefox.desktop;\r\n\r\n"),
             std::string("\n\n# only a comment\n\n"),
         }) {
        const std::string registered = AddDefaultHandler(before);
        EXPECT_EQ(AddDefaultHandler(registered), registered) << "twice: " << before;
        EXPECT_EQ(RemoveDefaultHandler(registered), before);
    }
    // Ours further down the list moves to the front; removal leaves the rest.
    const std::string moved = AddDefaultHandler(
        "[Default "
        "Applications]\nx-scheme-handler/qeva-launcher=o.desktop;qeva-launcher.desktop;\n");
    EXPECT_NE(moved.find("x-scheme-handler/qeva-launcher=qeva-launcher.desktop;o.desktop;\n"),
              std::string::npos)
        << moved;
    // The former place in the list is not remembered, so removal does not put the launcher back
    // behind o.desktop. Exact undo holds only for files that did not name it beforehand.
    EXPECT_EQ(RemoveDefaultHandler(moved),
              "[Default Applications]\nx-scheme-handler/qeva-launcher=o.desktop;\n");
}

// Lists regular files as relative paths with forward slashes, sorted because directory iteration
// has no defined order. Folders are left out, so empty ones that remain after unregistration go
// unnoticed by the callers.
std::vector<std::string> FilesBelow(const std::filesystem::path& Root) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Root)) {
        if (entry.is_regular_file()) {
            files.push_back(std::filesystem::relative(entry.path(), Root).generic_string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(XdgRegistration, RegistrationWritesThreeFilesAndUnregistrationTakesThemBack) {
    test::TempDir home;
    const TXdgDirs dirs{(home.Path() / "data").string(), (home.Path() / "config").string()};
    const std::string program = "/opt/Qeva Launcher/qeva-launcher";
    for (const std::string& before :
         {std::string(), std::string("[Default Applications]\ntext/html=firefox.desktop;\n")}) {
        // An empty text stands for no mimeapps.list at all, not for an empty file.
        if (!before.empty()) {
            std::filesystem::create_directories(dirs.ConfigHome);
            test::WriteFile(home.Path() / "config/mimeapps.list", before);
        }
        WriteXdgRegistration(dirs, program);
        // The second registration must change nothing: the checks below expect the handler added
        // once to the text from before, and no further files.
        WriteXdgRegistration(dirs, program);
        // Nothing left under a temporary name.
        EXPECT_EQ(FilesBelow(home.Path()),
                  (std::vector<std::string>{"config/mimeapps.list",
                                            "data/applications/qeva-launcher.desktop",
                                            "data/mime/packages/qeva-launcher.xml"}));
        EXPECT_EQ(test::ReadFile(home.Path() / "data/applications/qeva-launcher.desktop"),
                  DesktopEntryText(program));
        EXPECT_EQ(test::ReadFile(home.Path() / "data/mime/packages/qeva-launcher.xml"),
                  MimePackageText());
        EXPECT_EQ(test::ReadFile(home.Path() / "config/mimeapps.list"), AddDefaultHandler(before));

        RemoveXdgRegistration(dirs);
        // A mimeapps.list that registration itself created is deleted again, while one the user
        // already had stays with its old content.
        if (before.empty()) {
            EXPECT_TRUE(FilesBelow(home.Path()).empty());
        } else {
            EXPECT_EQ(FilesBelow(home.Path()), std::vector<std::string>{"config/mimeapps.list"});
            EXPECT_EQ(test::ReadFile(home.Path() / "config/mimeapps.list"), before);
        }
    }
}

// A mimeapps.list kept elsewhere behind a link is edited in place.
TEST(XdgRegistration, ALinkedMimeAppsListStaysALink) {
    test::TempDir home;
    const TXdgDirs dirs{(home.Path() / "data").string(), (home.Path() / "config").string()};
    const std::string before = "[Default Applications]\ntext/html=firefox.desktop;\n";
    std::filesystem::create_directories(home.Path() / "config");
    test::WriteFile(home.Path() / "dotfiles.list", before);
    // Creating a link can be refused by the platform or file system, which says nothing about
    // registration, so the test is skipped then.
    if (!test::MakeFileLink(home.Path() / "dotfiles.list", home.Path() / "config/mimeapps.list")) {
        GTEST_SKIP() << "no file links here";
    }
    WriteXdgRegistration(dirs, "/opt/qeva/qeva-launcher");
    // Renaming a finished file over the link's own path would leave a regular file here and the
    // target unchanged. This check and the next one together rule that out, both for registration
    // and for removal.
    EXPECT_TRUE(std::filesystem::is_symlink(home.Path() / "config/mimeapps.list"));
    EXPECT_EQ(test::ReadFile(home.Path() / "dotfiles.list"), AddDefaultHandler(before));
    RemoveXdgRegistration(dirs);
    EXPECT_TRUE(std::filesystem::is_symlink(home.Path() / "config/mimeapps.list"));
    EXPECT_EQ(test::ReadFile(home.Path() / "dotfiles.list"), before);
}

// Without a home there is nowhere to register.
TEST(XdgRegistration, NoHomeNoRegistration) {
    // Both directories are empty here, as XdgDirs returns them when it has neither a home nor
    // absolute values. Removal has to report this too, not pass for a success that removed
    // nothing.
    EXPECT_THROW(WriteXdgRegistration(TXdgDirs{}, "/opt/qeva/qeva-launcher"), QevaError);
    EXPECT_THROW(RemoveXdgRegistration(TXdgDirs{}), QevaError);
}

}  // namespace
}  // namespace qeva
