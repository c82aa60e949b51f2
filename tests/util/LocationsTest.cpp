/*
 * Checks how the launcher's data, cache and package directories are derived from a base directory,
 * together with the file size and directory creation helpers. The functions ending in From take
 * the base as text, so Windows and Unix spellings can be tried on either platform, while the Get
 * functions are compared with each other or with the shape of their result. Tests that write to
 * the disk do so below a test::TempDir, except that the last one also removes the directory
 * GetPackageTempDir names.
 */
#include "util/FileIo.h"
#include "util/Locations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/TestSupport.h"
#include "util/Platform.h"

namespace qeva {
namespace {

TEST(Locations, CacheDirectoryFollowsTheLocalAppDataDirectory) {
    const std::string sep(1, platform::NativeSeparator());
    // A separator is added only where none ends the text, and a backslash counts as one on every
    // platform. An empty directory stays empty, since a lone separator would turn "unknown" into
    // the root.
    EXPECT_EQ(LocalAppDataDirFrom("C:\\Users\\me\\AppData\\Local"),
              "C:\\Users\\me\\AppData\\Local" + sep);
    EXPECT_EQ(LocalAppDataDirFrom("D:\\Data\\"), "D:\\Data\\");
    EXPECT_EQ(LocalAppDataDirFrom("/home/me/"), "/home/me/");
    EXPECT_EQ(LocalAppDataDirFrom(""), "");
    // The suffix ends in a forward slash on every platform. It is appended as it is, so an empty
    // base gives a relative path.
    EXPECT_EQ(CacheDirFrom("D:\\Data\\"), "D:\\Data\\QevaLauncher/");
    EXPECT_EQ(CacheDirFrom(""), "QevaLauncher/");
    EXPECT_EQ(GetCacheDir(), GetLocalAppDataDir() + "QevaLauncher/");
}

TEST(Locations, RelativeRootsBecomeAbsoluteAgainstTheCurrentDirectory) {
    namespace fs = std::filesystem;
    // The strings hold UTF-8. A std::string given straight to fs::path would be read in the ANSI
    // code page on Windows, hence the step through u8string.
    const auto utf8Path = [](const std::string& Text) {
        return fs::path(std::u8string(Text.begin(), Text.end()));
    };
    EXPECT_EQ(utf8Path(AbsolutePathFrom("rel")), fs::current_path() / "rel");
    EXPECT_EQ(utf8Path(AbsolutePathFrom("rel/sub")), fs::current_path() / "rel/sub");
    EXPECT_EQ(AbsolutePathFrom(""), "");
    test::TempDir dir;
    EXPECT_EQ(utf8Path(AbsolutePathFrom(dir.Str())), utf8Path(dir.Str()));
    if (!GetLocalAppDataDir().empty()) {
        EXPECT_TRUE(utf8Path(GetLocalAppDataDir()).is_absolute()) << GetLocalAppDataDir();
    }
}

TEST(Locations, VersionAndPlatformAreKnown) {
    EXPECT_EQ(GetLauncherVersion(), QEVA_VERSION);
    EXPECT_TRUE(GetPlatform() == "win64" || GetPlatform() == "win32" || GetPlatform() == "linux64")
        << GetPlatform();
}

TEST(Locations, FileSizeByName) {
    test::TempDir dir;
    test::WriteFile(dir.Path() / "empty", "");
    test::WriteFile(dir.Path() / "five", "12345");
    // Minus one tells a missing file from an empty one, which has size 0.
    EXPECT_EQ(FileSizeByName((dir.Path() / "missing").string()), -1);
    EXPECT_EQ(FileSizeByName((dir.Path() / "empty").string()), 0);
    EXPECT_EQ(FileSizeByName((dir.Path() / "five").string()), 5);
}

TEST(Locations, EnsureDirectoryCreatesTreesAndGivesUpAfterFiveAttempts) {
    test::TempDir dir;
    std::string nested = (dir.Path() / "a" / "b" / "c").string();
    EnsureDirectory(nested);
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    EnsureDirectory(nested);  // exists: returns at once

    test::WriteFile(dir.Path() / "file", "x");
    // A regular file stands where the parent directory would have to be, so no attempt can
    // succeed.
    std::string underFile = (dir.Path() / "file" / "sub").string();
    try {
        EnsureDirectory(underFile);
        // FAIL() returns from the test and throws nothing, so the handler below cannot mistake it
        // for the expected error.
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to create directory: \"" + underFile + "\".");
    }
    try {
        EnsureDirectory("");
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Unable to create directory: \"\".");
    }
}

TEST(Locations, PackageTempDirIsFreshAndBounded) {
    test::TempDir temp;
    std::uint64_t next = 0x7FFF;
    // Captures next by reference, which lets the test rewind the sequence of names between calls.
    auto counter = [&] { return next++; };
    std::string first = MakePackageTempDir(temp.Str(), counter, 10);
    EXPECT_TRUE(std::filesystem::is_directory(first));
    EXPECT_NE(first.find("QevaLauncher/0000000000007FFF"), std::string::npos) << first;
    EXPECT_EQ(first.back(), platform::NativeSeparator());

    // An existing name is skipped.
    next = 0x7FFF;
    // The rewound counter offers 7FFF again; that directory exists from the first call, so the
    // name made from 8000 is taken.
    std::string second = MakePackageTempDir(temp.Str(), counter, 10);
    EXPECT_NE(second.find("0000000000008000"), std::string::npos) << second;

    // A temporary directory that cannot hold it ends with an error.
    test::WriteFile(temp.Path() / "blocked", "x");
    EXPECT_THROW(MakePackageTempDir((temp.Path() / "blocked").string(), counter, 5),
                 std::runtime_error);

    // Repeated calls must agree on one directory. It does not lie in temp, so it is removed by
    // hand.
    EXPECT_EQ(GetPackageTempDir(), GetPackageTempDir());
    std::filesystem::remove_all(GetPackageTempDir());
}

}  // namespace
}  // namespace qeva
