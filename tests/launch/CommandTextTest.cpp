/*
 * Checks the exact text built for starting a program and repeating the start: the command line,
 * the batch and shell lines, the script around the batch line, and the logged form of output. Each
 * test but the code page one runs a table of inputs against expected text, so no process is
 * started and no file is touched. The tables differ because the readers differ: a program's
 * command line parse takes backslash escapes, cmd takes doubled quotes and percents, and a shell
 * takes single quotes.
 */
#include "launch/CommandText.h"

#include <gtest/gtest.h>

namespace qeva {
namespace {

using Args = std::vector<std::string>;

// Holds no blank, so the command line leaves it bare; the batch line quotes the program all the
// same.
const std::string kProgram = R"(C:\Users\me\AppData\Local\QevaLauncher\app\jre\bin\javaw.exe)";

// The cases that plain quoting gets wrong: quotes, backslashes before a
// quote or at the end, tabs, line breaks and empty arguments.
TEST(CommandText, CommandLineQuotesAndEscapesAsTheCommandLineParseReadsIt) {
    struct Case {
        std::string program;
        Args parameters;
        std::string line;
    };
    const Case cases[] = {
        {kProgram, {"-jar", "app.jar", "a b"}, kProgram + R"( -jar app.jar "a b")"},
        {R"(C:\Program Files\app.exe)", {}, R"("C:\Program Files\app.exe")"},
        {"p", {R"(say "hi there")", R"(x"y)"}, R"(p "say \"hi there\"" "x\"y")"},
        {"p", {"a", "", "b"}, R"(p a "" b)"},
        {"p", {""}, R"(p "")"},
        {"p", {"tab\there", "line\nbreak"}, "p \"tab\there\" \"line\nbreak\""},
        {"p", {R"(tail\ with space\)", "next"}, R"(p "tail\ with space\\" next)"},
        {"p", {R"(C:\dir\)", R"(\\server\share)"}, R"(p C:\dir\ \\server\share)"},
        {"p", {R"(a\"b)", R"(a\\"b c)"}, R"(p "a\\\"b" "a\\\\\"b c")"},
        {"p", {R"(end\\)", R"(two\\ \\)"}, R"(p end\\ "two\\ \\\\")"},
        {"p", {R"(")", R"(\)"}, R"(p "\"" \)"},
        {"p", {"%PATH%", "a&b|c", "\xC3\xA9\xE4\xB8\xAD"}, "p %PATH% a&b|c \xC3\xA9\xE4\xB8\xAD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BuildCommandLine(c.program, c.parameters), c.line) << c.line;
    }
}

TEST(CommandText, BatchLineQuotesBlanksControlsAndQuotesDoublingInnerQuotes) {
    struct Case {
        Args arguments;
        std::string line;
    };
    // The closing %* hands on the script's own arguments. Without arguments two blanks stand
    // before it, one after the program and one before the %*. An empty argument is written as ""
    // when it is the only one, but between a and b it shows as a second blank.
    const Case cases[] = {
        {{"-jar", "app.jar", "a b"}, "\"" + kProgram + R"(" -jar app.jar "a b" %*)"},
        {{}, "\"" + kProgram + "\"  %*"},
        {{""}, "\"" + kProgram + R"(" "" %*)"},
        {{"a", "", "b"}, "\"" + kProgram + "\" a  b %*"},
        {{R"(say "hi there")"}, "\"" + kProgram + R"(" "say ""hi there""" %*)"},
        {{R"(x"y)", "tab\there", "bell\x01"},
         "\"" + kProgram + R"(" "x""y" ")" + "tab\there\" \"bell\x01\" %*"},
        {{"ünï"}, "\"" + kProgram + "\" ünï %*"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BatchLine(kProgram, c.arguments), c.line) << c.line;
    }
}

// cmd expands "%" even within quotes, and takes & | < > ^ ( ) for its own
// outside them.
TEST(CommandText, BatchLineKeepsCmdFromReadingPercentsAndItsOperators) {
    struct Case {
        std::string program;
        Args arguments;
        std::string line;
    };
    // Percents are doubled in the program's path too, so cmd turns %%PATH%% back into the plain
    // text and not into the variable's value. An operator gets its argument quoted even without a
    // blank; a percent alone does not, as 100%% shows. Only the final %* stays single, since it
    // has to expand.
    const Case cases[] = {
        {"C:\\a\\p.exe", {"%PATH%", "100%"}, R"("C:\a\p.exe" %%PATH%% 100%% %*)"},
        {"C:\\a\\p.exe",
         {"a&b", "x|y", "<in>", "^", "(z)"},
         R"x("C:\a\p.exe" "a&b" "x|y" "<in>" "^" "(z)" %*)x"},
        {"C:\\50%\\p.exe", {"%x y%"}, R"("C:\50%%\p.exe" "%%x y%%" %*)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BatchLine(c.program, c.arguments), c.line) << c.line;
    }
}

// The encoder passed in decides the form: text it can encode is written as it returns it, and when
// it returns nothing the text stays UTF-8 behind a line that switches the code page.
TEST(CommandText, BatchScriptIsInTheConsoleCodePageOrSwitchesToUtf8) {
    // A stand-in code page that holds ASCII only, written in lower case so
    // that its use shows.
    const auto asciiOnly = [](std::string_view Text) -> std::optional<std::string> {
        std::string encoded;
        for (char c : Text) {
            // Without the cast a byte such as 0xC3 is negative where char is signed, and would
            // pass for ASCII.
            if (static_cast<unsigned char>(c) >= 0x80) {
                return std::nullopt;
            }
            encoded += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        return encoded;
    };
    EXPECT_EQ(BatchScriptText(R"("C:\App\p.exe" x %*)", asciiOnly), "\"c:\\app\\p.exe\" x %*\r\n");
    // The capital C survives, so this text did not come from the encoder. The switch stands on a
    // line of its own before the path, as cmd must have changed over when it reads that.
    EXPECT_EQ(BatchScriptText("\"C:\\\xC3\xA9\\\xE4\xB8\xAD\\p.exe\"  %*", asciiOnly),
              "@chcp 65001 >nul\r\n\"C:\\\xC3\xA9\\\xE4\xB8\xAD\\p.exe\"  %*\r\n");
}

TEST(CommandText, ShellLineKeepsEveryArgumentOneWord) {
    struct Case {
        Args arguments;
        std::string line;
    };
    // Nothing can be escaped within single quotes, so an inner one closes the quoting, is escaped,
    // and opens it again. Only "$@" is left for the shell to expand, to the script's arguments as
    // one word each.
    const Case cases[] = {
        {{"-jar", "app.jar", "a b"}, R"(exec /opt/app/java -jar app.jar 'a b' "$@")"},
        {{}, R"(exec /opt/app/java "$@")"},
        {{"", "it's", "$HOME", "a\"b", "*"},
         R"(exec /opt/app/java '' 'it'\''s' '$HOME' 'a"b' '*' "$@")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShellLine("/opt/app/java", c.arguments), c.line) << c.line;
    }
    // The program's path goes through the same quoting, so ${x} in a directory name stays text.
    EXPECT_EQ(ShellLine("/opt/my app/${x}", {}), R"(exec '/opt/my app/${x}' "$@")");
}

TEST(CommandText, OutputLinesEndEveryLineWithCrLf) {
    struct Case {
        std::string chunk;
        std::string text;
    };
    // CR LF, LF and a lone CR each count as one line end, so a CR LF does not produce an empty
    // line. In the third case three ends come in and four go out, as the unfinished c gets one and
    // the empty line is kept.
    const Case cases[] = {
        {"hello\n", "hello\r\n"},
        {"a\r\nb", "a\r\nb\r\n"},
        {"a\rb\n\nc", "a\r\nb\r\n\r\nc\r\n"},
        {"\n", "\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OutputLines(c.chunk), c.text) << c.chunk;
    }
}

}  // namespace
}  // namespace qeva
