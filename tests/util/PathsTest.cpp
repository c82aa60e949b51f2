/*
 * Checks the path helpers, which work on text alone and accept both slash and backslash on every
 * platform. Most tests are tables of a path and its expected result, with the path printed on
 * failure. Where a result depends on the platform, the expected text goes through Native, or the
 * expectation asks platform::ReservesDeviceNames; FileNameKey instead takes the Windows rules as
 * an argument, so both variants run everywhere.
 */
#include "util/Paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/Platform.h"

namespace qeva {
namespace {

// "|" in an expected text stands for the platform's separator.
std::string Native(std::string Text) {
    for (char& c : Text) {
        if (c == '|') {
            c = platform::NativeSeparator();
        }
    }
    return Text;
}

TEST(Paths, JoinsAndTrims) {
    struct Case {
        std::string path;
        bool endsWithSeparator;
        std::string withTrailing;  // "|" is the native separator
        std::string withoutTrailing;
        std::string joined;  // JoinPath(path, "n")
        std::string directoryPart;
    };
    // A separator already present is kept as written, so "a/" joins to "a/n" even on Windows; the
    // native one appears only where one has to be added. For "a/b\/" trimming removes the whole
    // run and gives "a/b", while the directory part is cut at the last separator and gives "a/b\".
    // An empty path joins to plain "n", which keeps the name relative.
    const Case cases[] = {
        {"", false, "|", "", "n", ""},
        {"a", false, "a|", "a", "a|n", ""},
        {"a/b", false, "a/b|", "a/b", "a/b|n", "a"},
        {"a\\b", false, "a\\b|", "a\\b", "a\\b|n", "a"},
        {"a/", true, "a/", "a", "a/n", "a"},
        {"a\\", true, "a\\", "a", "a\\n", "a"},
        {"a\\b/", true, "a\\b/", "a\\b", "a\\b/n", "a\\b"},
        {"a/b\\/", true, "a/b\\/", "a/b", "a/b\\/n", "a/b\\"},
        {"/", true, "/", "", "/n", ""},
        {"C:\\x\\", true, "C:\\x\\", "C:\\x", "C:\\x\\n", "C:\\x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EndsWithSeparator(c.path), c.endsWithSeparator) << c.path;
        EXPECT_EQ(WithTrailingSeparator(c.path), Native(c.withTrailing)) << c.path;
        EXPECT_EQ(WithoutTrailingSeparators(c.path), c.withoutTrailing) << c.path;
        EXPECT_EQ(JoinPath(c.path, "n"), Native(c.joined)) << c.path;
        EXPECT_EQ(DirectoryPart(c.path), c.directoryPart) << c.path;
    }
}

TEST(Paths, SplitsTheLastComponentOffAndKeepsARoot) {
    struct Case {
        const char* path;
        const char* fileName;
        const char* parent;
    };
    // Unlike DirectoryPart, which gives an empty text for "/", ParentDirectory keeps a leading
    // root: the parent of "/a" is "/", and that of "/" is itself. Only one separator goes with the
    // name, so "a//b" leaves "a/".
    const Case cases[] = {
        {"", "", ""},        {"a", "a", ""},   {"a/b", "b", "a"}, {"a\\b/c", "c", "a\\b"},
        {"a/b/", "", "a"},   {"/a", "a", "/"}, {"/", "", "/"},    {"C:\\x\\y", "y", "C:\\x"},
        {"a//b", "b", "a/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileNamePart(c.path), c.fileName) << c.path;
        EXPECT_EQ(ParentDirectory(c.path), c.parent) << c.path;
    }
}

// The whole leading run goes, even when mixed, and separators further on stay: "/\//a\b" becomes
// "a\b". A path of separators alone becomes empty.
TEST(Paths, StripsLeadingSeparatorsOfEitherKind) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"a", "a"}, {"/a", "a"}, {"\\a/", "a/"}, {"/\\//a\\b", "a\\b"}, {"//", ""},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(WithoutLeadingSeparators(path), expected) << path;
    }
}

TEST(Paths, ConvertsSeparators) {
    // Characters are replaced one for one, so the doubled separator stays doubled and the length
    // does not change.
    const std::string mixed = "a/b\\c//d\\";
    EXPECT_EQ(ToBackslashes(mixed), "a\\b\\c\\\\d\\");
    EXPECT_EQ(ToForwardSlashes(mixed), "a/b/c//d/");
    EXPECT_EQ(ToNativeSeparators(mixed), Native("a|b|c||d|"));
    EXPECT_EQ(ToForwardSlashes("no separator"), "no separator");
}

TEST(Paths, SplitsIntoComponentsAtEitherSeparator) {
    using Parts = std::vector<std::string_view>;
    // Empty components are kept, so there is one part more than there are separators: "/a//b/" has
    // four and gives five parts. An empty path therefore gives one empty part, not none.
    EXPECT_EQ(PathComponents("a/b\\c"), (Parts{"a", "b", "c"}));
    EXPECT_EQ(PathComponents("/a//b/"), (Parts{"", "a", "", "b", ""}));
    EXPECT_EQ(PathComponents(""), (Parts{""}));
}

TEST(Paths, KnowsTheWindowsDeviceNamesWithAndWithoutExtensionInAnyCase) {
    struct Case {
        std::string component;
        bool device;
    };
    // The part before the first dot decides, without its trailing blanks and in any case: "nul
    // .txt" comes down to "nul", whereas ".nul" comes down to nothing. The bytes C2 B9, C2 B2 and
    // C2 B3 are the superscript digits one to three, which Windows accepts as port numbers; C2 B4
    // is an accent and makes an ordinary name.
    const Case cases[] = {
        {"NUL", true},
        {"nul", true},
        {"Con", true},
        {"prn.txt", true},
        {"aux.tar.gz", true},
        {"COM1", true},
        {"com0", true},
        {"LPT9.log", true},
        {"NUL ", true},
        {"nul .txt", true},
        {"NUL.", true},
        {"CONIN$", true},
        {"conout$.x", true},
        {"COM\xC2\xB9", true},
        {"lpt\xC2\xB2.txt", true},
        {"LPT\xC2\xB3", true},
        // Near misses name ordinary files.
        {"NULL", false},
        {"CON1", false},
        {"COM", false},
        {"COM10", false},
        {"LPT\xC2\xB4", false},
        {"xNUL", false},
        {"a.NUL", false},
        {"", false},
        {".nul", false},
        {"CONIN", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsWindowsDeviceName(c.component), c.device) << c.component;
    }
    // A device name anywhere in a path counts, where the platform has them.
    EXPECT_EQ(NamesDevice("lib/aux.txt/x"), platform::ReservesDeviceNames());
    EXPECT_EQ(NamesDevice("lib\\COM1"), platform::ReservesDeviceNames());
    // The component has to match as a whole, so "auxiliary" is no device although it begins with
    // "aux".
    EXPECT_FALSE(NamesDevice("lib/auxiliary.txt"));
}

TEST(Paths, NameKeyJoinsWhatTheFileSystemTakesForOneFile) {
    struct Case {
        std::string name;
        bool windowsRules;
        std::string key;
    };
    // Under either set of rules leading and doubled separators vanish and backslashes become
    // slashes. The Windows rules also raise letters to upper case and strip trailing dots and
    // blanks from each component, so "lib. /x.jar." turns into "LIB/X.JAR" and names the same file
    // as "lib/x.jar".
    const Case cases[] = {
        {"a.txt", true, "A.TXT"},
        {"A.TXT", true, "A.TXT"},
        {"a.txt", false, "a.txt"},
        {"/lib//x\\Y.jar", false, "lib/x/Y.jar"},
        {"lib. /x.jar.", true, "LIB/X.JAR"},
        {"lib. /x.jar.", false, "lib. /x.jar."},
        // Only ASCII letters fold here; the platform folds the rest.
        {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9T\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileNameKey(c.name, c.windowsRules), c.key) << c.name;
    }
}

TEST(Paths, FullPathsTakeTheExtendedFormOnce) {
    struct Case {
        std::string path;
        std::string extended;
    };
    const Case cases[] = {
        {R"(C:\Users\me\x)", R"(\\?\C:\Users\me\x)"},
        {R"(d:\)", R"(\\?\d:\)"},
        {R"(\\server\share\dir\f)", R"(\\?\UNC\server\share\dir\f)"},
        {R"(\\?\C:\x)", R"(\\?\C:\x)"},
        {R"(\\?\UNC\s\x)", R"(\\?\UNC\s\x)"},
        {R"(\\.\pipe\p)", R"(\\.\pipe\p)"},
        // Not full: left for the caller to make full first.
        {R"(relative\x)", R"(relative\x)"},
        {R"(C:x)", R"(C:x)"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExtendedPathForm(c.path), c.extended) << c.path;
    }
}

}  // namespace
}  // namespace qeva
