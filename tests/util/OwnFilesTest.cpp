/*
 * Checks which names in the top directory belong to the launcher and which application names can
 * serve as file names there. Windows ignores case and trailing dots and blanks and reserves device
 * names, so some expectations differ by platform. The tables therefore run everywhere, and
 * OnWindows selects the expected result at run time.
 */
#include "util/OwnFiles.h"

#include <gtest/gtest.h>

#include "util/Platform.h"

namespace qeva {
namespace {

bool OnWindows() {
    return platform::NativeSeparator() == '\\';
}

TEST(OwnFiles, NamesOfTheLaunchersFilesInTheTopDirectoryAreRecognised) {
    const std::string script = LaunchScriptName("demo");
    EXPECT_EQ(script, OnWindows() ? "demo.bat" : "demo.sh");
    EXPECT_EQ(OutputFileName("demo"), "demo.log");
    struct Case {
        std::string name;
        bool own;         // everywhere
        bool ownWindows;  // where names ignore case and trailing dots and blanks
    };
    const Case cases[] = {
        {".lock", true, true},        {script, true, true},        {"demo.log", true, true},
        {"./.lock", true, true},      {".\\demo.log", true, true}, {"sub/.lock", false, false},
        {"demo.log/x", false, false}, {"other.log", false, false}, {"demo.txt", false, false},
        {".LOCK", false, true},       {"Demo.Log", false, true},   {"demo.log. .", false, true},
    };
    for (const auto& c : cases) {
        // For example "demo.log. ." opens demo.log on Windows and is a separate file elsewhere.
        EXPECT_EQ(IsLauncherOwnFile(c.name, "demo"), OnWindows() ? c.ownWindows : c.own) << c.name;
    }
}

TEST(OwnFiles, AnApplicationNameMustNameAFileInTheTopDirectory) {
    for (const char* app : {"demo", "my app", "a.b", ".hidden"}) {
        EXPECT_TRUE(IsUsableAppName(app)) << app;
    }
    // These are refused on every platform: a colon would name a drive or a stream on Windows, and
    // ". ." consists of dots and blanks alone.
    for (const char* app : {"", ".", "..", ". .", "a/b", "a\\b", "C:demo", "demo:stream"}) {
        EXPECT_FALSE(IsUsableAppName(app)) << app;
    }
    // Devices on Windows, plain names elsewhere.
    for (const char* app : {"NUL", "con", "Com1", "lpt9.x", "aux .txt", "com0"}) {
        EXPECT_EQ(IsUsableAppName(app), !OnWindows()) << app;
    }
    // Names that merely begin like a device stay usable.
    for (const char* app : {"console", "com10", "nul_"}) {
        EXPECT_TRUE(IsUsableAppName(app)) << app;
    }
}

}  // namespace
}  // namespace qeva
