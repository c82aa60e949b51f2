/*
 * Checks the text helpers: comparison and replacement that ignore the case of ASCII letters,
 * shortening of long logs, filling of placeholders in system messages, and checking and writing of
 * UTF-8. Texts are plain byte strings holding UTF-8, so the tests place multi-byte characters
 * where a careless byte operation would change or split them. Limits for shortening count UTF-16
 * units, not bytes.
 */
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
    // A part longer than the text must simply not match; for "ar" and ".jar" the difference of the
    // unsigned sizes would wrap around if it were used as an offset.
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
    // Both placeholders match because case is ignored, and each becomes "${a}x". The inserted text
    // contains the pattern again, so searching it anew would never end.
    EXPECT_EQ(ReplaceAllText("${a}${A}", "${a}", "${a}x"), "${a}x${a}x");
    EXPECT_EQ(ReplaceAllText("none", "${a}", "y"), "none");
}

TEST(Text, FindAndReplaceFoldOnlyAsciiLetters) {
    EXPECT_EQ(AsciiLower("AbC\xC3\x84"), "abc\xC3\x84");
    EXPECT_EQ(FindText("xxABx", "ab"), 2u);
    EXPECT_EQ(FindText("ab", "abc"), std::string::npos);
    // The search starts at offset 1, so the match at 0 is passed over, and the result still counts
    // from the beginning of the text.
    EXPECT_EQ(FindText("abab", "AB", 1), 2u);
    EXPECT_EQ(ReplaceFirstText("${X} ${x}", "${x}", "1"), "1 ${x}");
}

// Makes lines of 39 to 42 characters for up to 2000 files, all ASCII, so that bytes and UTF-16
// units are equal in number.
std::string NumberedLines(int Count) {
    std::string text;
    for (int i = 1; i <= Count; ++i) {
        text += "#03 lib\\file" + std::to_string(i) + ".jar Hash Matched. Skip.\r\n";
    }
    return text;
}

TEST(Text, LongLinesKeepTheirBeginningAndTheirEndWithinTheLimit) {
    // A run of some thousand files, ending in its failure.
    const std::string text = NumberedLines(2000) + "#01 a.jar\r\n ^ FAILED: Unable to fetch.\r\n";
    ASSERT_GT(text.size(), 31839u);
    // The result must respect the limit and also use most of it, hence the lower bound of 31000.
    const std::string kept = KeepEndsOfLines(text, 31839);
    EXPECT_LE(kept.size(), 31839u);
    EXPECT_GT(kept.size(), 31000u);
    EXPECT_EQ(kept.substr(0, 40), text.substr(0, 40));
    const std::string end = "#01 a.jar\r\n ^ FAILED: Unable to fetch.\r\n";
    EXPECT_EQ(kept.substr(kept.size() - end.size()), end);
    // One line tells how many were dropped, and the rest are whole lines.
    const std::size_t note = kept.find(" lines left out here ...\r\n");
    ASSERT_NE(note, std::string::npos);
    // The note is a line of its own, so its start lies just behind the previous line break. Four
    // characters precede the number, and the count reaches from there to the blank before "lines".
    const std::size_t noteStart = kept.rfind("\r\n", note) + 2;
    const std::size_t count = std::stoul(kept.substr(noteStart + 4, note - noteStart - 4));
    std::size_t keptLines = 0;
    for (std::size_t at = kept.find("\r\n"); at != std::string::npos;
         at = kept.find("\r\n", at + 2)) {
        ++keptLines;
    }
    // The note is itself one of the kept lines and is taken off. What remains and the dropped
    // lines must add up to the 2000 numbered lines and the two at the end.
    EXPECT_EQ(keptLines - 1 + count, 2002u);
}

TEST(Text, LinesThatFitStayAndTheLimitCountsUtf16Units) {
    EXPECT_EQ(KeepEndsOfLines(NumberedLines(3), 31839), NumberedLines(3));
    EXPECT_EQ(KeepEndsOfLines("", 10), "");
    // Three bytes of UTF-8 are one unit, four bytes two.
    EXPECT_EQ(KeepEndsOfLines("\xE4\xB8\xAD\xE4\xB8\xAD\r\n", 4), "\xE4\xB8\xAD\xE4\xB8\xAD\r\n");
    // The character takes a surrogate pair, so with the line break the text is exactly four units
    // long and just fits.
    EXPECT_EQ(KeepEndsOfLines("\xF0\x9F\x98\x80\r\n", 4), "\xF0\x9F\x98\x80\r\n");
    // One line longer than the room is cut between two characters.
    EXPECT_EQ(KeepEndsOfLines("\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\r\n", 2),
              "\xE4\xB8\xAD\xE4\xB8\xAD");
    // The letter takes one unit and the next character two. Cutting at two would split the pair,
    // so the result stays one unit short.
    EXPECT_EQ(KeepEndsOfLines("a\xF0\x9F\x98\x80zzz", 2), "a");
}

TEST(Text, MessageInsertsAreFilledAndNoPlaceholderIsLeft) {
    struct Case {
        std::string message;
        std::string text;
    };
    // Every numbered insert gets the same file name, with two digits or a format such as "!s!"
    // included. "%n" and "%t" become a line break and a tab, "%%" becomes one percent sign, and
    // "%0" ends the message, dropping what follows. A percent sign that starts no placeholder is
    // kept.
    const Case cases[] = {
        {"Bad EXE format for %1.", "Bad EXE format for \"C:\\a.exe\"."},
        {"%1 is not a valid Win32 application.", "\"C:\\a.exe\" is not a valid Win32 application."},
        {"Copy %1!s! to %2 at 100%%.", "Copy \"C:\\a.exe\" to \"C:\\a.exe\" at 100%."},
        {"line%nnext%tand %12 and %0 dropped", "line\r\nnext\tand \"C:\\a.exe\" and "},
        {"50% off %", "50% off %"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FillMessageInserts(c.message, "\"C:\\a.exe\""), c.text) << c.message;
    }
}

TEST(Text, Utf8IsCheckedAndWrittenByTheRules) {
    struct Case {
        const char* text;
        bool valid;
    };
    // The fourth text holds U+D7FF, U+E000 and U+10FFFF, the valid neighbours of the forbidden
    // ranges. Overlong forms spend more bytes than the value needs: C0 AF would be the slash, 2F,
    // in two bytes.
    const Case cases[] = {
        {"", true},
        {"plain ASCII\t\x01\x7f", true},
        {"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", true},
        {"\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf", true},  // around the surrogates, the last
        {"\x80", false},                                     // a stray continuation byte
        {"\xc3", false},                                     // cut short
        {"\xe2\x82", false},
        {"\xc3\x41", false},  // a continuation byte missing
        {"\xe2\x82\x41", false},
        {"\xc0\xaf", false},  // overlong
        {"\xe0\x9f\xbf", false},
        {"\xf0\x8f\xbf\xbf", false},
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"/home/me/caf\xe9", false},  // Latin-1
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;
    }

    struct Encoded {
        char32_t codePoint;
        const char* bytes;
    };
    // The values sit on both sides of each change in length: 7F is the last with one byte, 7FF the
    // last with two, and 10000 the first with four.
    const Encoded encoded[] = {
        {0x26, "&"},
        {0x7F, "\x7f"},
        {0x80, "\xc2\x80"},
        {0x7FF, "\xdf\xbf"},
        {0x800, "\xe0\xa0\x80"},
        {0xFFFD, "\xef\xbf\xbd"},
        {0x10000, "\xf0\x90\x80\x80"},
        {0x10FFFF, "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& e : encoded) {
        // The text starts out non-empty to show that the bytes are appended and that what was
        // there remains.
        std::string text = "x";
        AppendUtf8(text, e.codePoint);
        EXPECT_EQ(text, std::string("x") + e.bytes) << static_cast<unsigned>(e.codePoint);
        EXPECT_TRUE(IsValidUtf8(text));
    }
}

}  // namespace
}  // namespace qeva
