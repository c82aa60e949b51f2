/*
 * Checks how a launch path becomes a program path and how the repeat script is named, with small
 * directory trees in a temporary directory. Expected values are built from the platform's own
 * separator, java name and script extension, so the same cases hold on each platform.
 */
#include "launch/ProgramPath.h"

#include <gtest/gtest.h>

#include "launch/Process.h"
#include "support/TestSupport.h"
#include "util/OwnFiles.h"
#include "util/Platform.h"

namespace qeva {
namespace {

const std::string kSep(1, platform::NativeSeparator());

// Asks IsJavaProgramName which spelling counts here, so the files the tests create are ones the
// search can find.
std::string JavaName() {
    return IsJavaProgramName("java") ? "java" : "java.exe";
}

TEST(ProgramPath, JavaVariableNamesTheShallowestJavaBelowTheDestination) {
    test::TempDir dir;
    std::string destination = dir.Str() + "app";
    test::WriteFile(dir.Path() / "app" / "lib" / "deep" / "bin" / JavaName(), "");
    test::WriteFile(dir.Path() / "app" / "jre" / "bin" / JavaName(), "");
    // A neighbour with a similar name, in the same directory, that must not be chosen.
    test::WriteFile(dir.Path() / "app" / "jre" / "bin" / "javaw", "");

    std::string expected = destination + kSep + "jre" + kSep + "bin" + kSep + JavaName();
    EXPECT_EQ(ResolveProgramPath(destination, "${javaExe}"), expected);
    // A separator already at the end of the destination must not be doubled.
    EXPECT_EQ(ResolveProgramPath(destination + kSep, "${javaExe}"), expected);
}

TEST(ProgramPath, OtherLaunchPathsAreAppendedAsTheyStand) {
    test::TempDir dir;
    test::WriteFile(dir.Path() / "app" / "jre" / "bin" / JavaName(), "");
    std::string destination = dir.Str() + "app";
    struct Case {
        std::string destination;
        std::string launchPath;
        std::string program;
    };
    // Destination and launch path are joined with no separator added or converted. The "empty"
    // directory is never created, so no java can be found below it.
    const Case cases[] = {
        // The variable is case-sensitive; an unresolved one stays as it is.
        {destination, "${JAVAEXE}", destination + "${JAVAEXE}"},
        {dir.Str() + "empty", "${javaExe}", "${javaExe}"},
        {"/opt/app", R"(\jre\bin\javaw.exe)", R"(/opt/app\jre\bin\javaw.exe)"},
        {"C:\\app", "/bin/run", "C:\\app/bin/run"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ResolveProgramPath(c.destination, c.launchPath), c.program) << c.launchPath;
    }
}

TEST(ProgramPath, RepeatScriptSitsInTheDestinationNamedAfterTheApp) {
    // Dropping the four letters of "demo" leaves the platform's script extension.
    std::string ext = LaunchScriptName("demo").substr(4);
    struct Case {
        std::string destination;
        std::string name;
    };
    // A separator is added just where the destination does not already end in one.
    const Case cases[] = {
        {"C:\\app\\", "C:\\app\\demo" + ext},
        {"/opt/app/", "/opt/app/demo" + ext},
        {"/opt/app", "/opt/app" + kSep + "demo" + ext},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RepeatScriptName(c.destination, "demo"), c.name) << c.destination;
    }
}

}  // namespace
}  // namespace qeva
