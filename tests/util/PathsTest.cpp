#include "util/Paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/Platform.h"

namespace qeva {
namespace {

// "|" in an expected text stands for the platform's separator.
std::string Native(std::string text) {
    for (char& c : text) {
        if (c == '|') {
            c = platform::NativeSeparator();
        }
    }
    return text;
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
    const Case cases[] = {
        {"", "", ""},        {"a", "a", ""},   {"a/b", "b", "a"}, {"a\\b/c", "c", "a\\b"},
        {"a/b/", "", "a"},   {"/a", "a", "/"}, {"/", "", "/"},     {"C:\\x\\y", "y", "C:\\x"},
        {"a//b", "b", "a/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileNamePart(c.path), c.fileName) << c.path;
        EXPECT_EQ(ParentDirectory(c.path), c.parent) << c.path;
    }
}

TEST(Paths, StripsLeadingSeparatorsOfEitherKind) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"a", "a"}, {"/a", "a"}, {"\\a/", "a/"}, {"/\\//a\\b", "a\\b"}, {"//", ""},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(WithoutLeadingSeparators(path), expected) << path;
    }
}

TEST(Paths, ConvertsSeparators) {
    const std::string mixed = "a/b\\c//d\\";
    EXPECT_EQ(ToBackslashes(mixed), "a\\b\\c\\\\d\\");
    EXPECT_EQ(ToForwardSlashes(mixed), "a/b/c//d/");
    EXPECT_EQ(ToNativeSeparators(mixed), Native("a|b|c||d|"));
    EXPECT_EQ(ToForwardSlashes("no separator"), "no separator");
}

TEST(Paths, SplitsIntoComponentsAtEitherSeparator) {
    using Parts = std::vector<std::string_view>;
    EXPECT_EQ(PathComponents("a/b\\c"), (Parts{"a", "b", "c"}));
    EXPECT_EQ(PathComponents("/a//b/"), (Parts{"", "a", "", "b", ""}));
    EXPECT_EQ(PathComponents(""), (Parts{""}));
}

}  // namespace
}  // namespace qeva
