#include "launch/CommandText.h"

#include <gtest/gtest.h>

namespace qeva {
namespace {

using Args = std::vector<std::string>;

const std::string kProgram = R"(C:\Users\me\AppData\Local\QevaLauncher\app\jre\bin\javaw.exe)";

TEST(CommandText, CommandLineQuotesOnlyTextsWithABlankAndNoQuote) {
    struct Case {
        std::string program;
        Args parameters;
        std::string line;
    };
    const Case cases[] = {
        {kProgram, {"-jar", "app.jar", "a b"}, kProgram + R"( -jar app.jar "a b")"},
        {R"(C:\Program Files\app.exe)", {}, R"("C:\Program Files\app.exe")"},
        // A quote switches quoting off, and nothing is ever escaped.
        {"p", {R"(say "hi there")", R"(x"y)"}, R"(p say "hi there" x"y)"},
        {"p", {"a", "", "b"}, "p a  b"},
        {"p", {"tab\there"}, "p tab\there"},
        {"p", {"link-arg", "y z"}, R"(p link-arg "y z")"},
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

TEST(CommandText, ShellLineKeepsEveryArgumentOneWord) {
    struct Case {
        Args arguments;
        std::string line;
    };
    const Case cases[] = {
        {{"-jar", "app.jar", "a b"}, R"(exec /opt/app/java -jar app.jar 'a b' "$@")"},
        {{}, R"(exec /opt/app/java "$@")"},
        {{"", "it's", "$HOME", "a\"b", "*"},
         R"(exec /opt/app/java '' 'it'\''s' '$HOME' 'a"b' '*' "$@")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShellLine("/opt/app/java", c.arguments), c.line) << c.line;
    }
    EXPECT_EQ(ShellLine("/opt/my app/${x}", {}), R"(exec '/opt/my app/${x}' "$@")");
}

TEST(CommandText, OutputLinesEndEveryLineWithCrLf) {
    struct Case {
        std::string chunk;
        std::string text;
    };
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
