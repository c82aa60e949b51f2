#include "util/Text.h"

#include <gtest/gtest.h>

#include <string>

namespace qeva {
namespace {

TEST(Text, StartAndEndTestsTakeTheTextFirstAndFoldOnlyAsciiLetters) {
    struct Case {
        const char* text;
        const char* part;
        bool startsWith;
        bool endsWith;
    };
    const Case cases[] = {
        {"x", "", true, true},
        {"", "", true, true},
        {"", "x", false, false},
        {"abc", "AB", true, false},
        {"ab", "abc", false, false},
        {"x.JAR", ".jar", false, true},
        {"ar", ".jar", false, false},
        {"abc", "ABC", true, true},
        // Non-ASCII bytes compare unchanged: "\xC3\x84" and "\xC3\xA4" differ.
        {"\xC3\x84x", "\xC3\xA4", false, false},
        {"x\xC3\x84", "\xC3\x84", false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StartsWithText(c.text, c.part), c.startsWith) << c.text << " / " << c.part;
        EXPECT_EQ(EndsWithText(c.text, c.part), c.endsWith) << c.text << " / " << c.part;
    }
}

TEST(Text, ReplaceAllDoesNotRescanInsertedText) {
    EXPECT_EQ(ReplaceAllText("${a}${A}", "${a}", "${a}x"), "${a}x${a}x");
    EXPECT_EQ(ReplaceAllText("none", "${a}", "y"), "none");
}

TEST(Text, FindAndReplaceFoldOnlyAsciiLetters) {
    EXPECT_EQ(AsciiLower("AbC\xC3\x84"), "abc\xC3\x84");
    EXPECT_EQ(FindText("xxABx", "ab"), 2u);
    EXPECT_EQ(FindText("ab", "abc"), std::string::npos);
    EXPECT_EQ(FindText("abab", "AB", 1), 2u);
    EXPECT_EQ(ReplaceFirstText("${X} ${x}", "${x}", "1"), "1 ${x}");
}

}  // namespace
}  // namespace qeva
