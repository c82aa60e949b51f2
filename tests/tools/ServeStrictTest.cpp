// A request head that a proxy in front of the server could read otherwise
// than the server does gets 400, and nothing after it on that connection is
// read: a second request hidden behind it is never answered.

#include <gtest/gtest.h>

#include <string>

#include "LaunchServer.h"
#include "ServeExchange.h"
#include "support/TestSupport.h"

namespace qeva {
namespace {

using publish::TLaunchServer;
using publish::TServeOptions;
using test::Exchange;

// Tells how many answers one connection brought by counting status line starts in the raw bytes.
// The search goes on one character after each match, so it ends at the last one. A body with the
// same text would count as well, so the files served in this test must not hold it.
std::size_t CountAnswers(const std::string& Raw) {
    std::size_t answers = 0;
    for (std::size_t at = Raw.find("HTTP/1.1 "); at != std::string::npos;
         at = Raw.find("HTTP/1.1 ", at + 1)) {
        ++answers;
    }
    return answers;
}

// Each case sends a head and a plain request for b.bin as one string. The body SECOND comes from
// b.bin alone, so finding it shows that the server read past the head under test.
TEST(ServeStrictTest, RefusesAmbiguousHeadsAndReadsNothingAfterThem) {
    test::TempDir dir;
    test::WriteFile(dir.Path() / "a.bin", "12345");
    test::WriteFile(dir.Path() / "b.bin", "SECOND");
    TServeOptions options;
    options.Directory = dir.Str();
    TLaunchServer server(options, [](const std::string& Document) { return Document; });
    server.Start();

    // Sent on the same connection right after each head.
    const std::string second = "GET /b.bin HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* name;
        std::string head;
    };
    // The two heads with a NUL are built with their length, because a std::string made from a bare
    // literal would end at the NUL. The lengths, 40 and 34, take in the blank line that ends the
    // head; whoever edits these heads must count again.
    const Case cases[] = {
        {"two different Content-Length",
         "GET /a.bin HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\n"},
        {"two equal Content-Length",
         "GET /a.bin HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\ncontent-length: 0\r\n\r\n"},
        {"two Transfer-Encoding",
         "GET /a.bin HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: x\r\nTransfer-Encoding: y\r\n\r\n"},
        {"two Host", "GET /a.bin HTTP/1.1\r\nHost: h\r\nHost: other\r\n\r\n"},
        {"a space before the colon",
         "GET /a.bin HTTP/1.1\r\nHost: h\r\nTransfer-Encoding : chunked\r\n\r\n"},
        {"a tab before the colon", "GET /a.bin HTTP/1.1\r\nHost: h\r\nContent-Length\t: 5\r\n\r\n"},
        {"a NUL in a value", std::string("GET /a.bin HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n", 40)},
        {"a NUL in the target", std::string("GET /a.bin\0x HTTP/1.1\r\nHost: h\r\n\r\n", 34)},
        {"a bare CR in a value", "GET /a.bin HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n"},
        {"bare LF line ends", "GET /a.bin HTTP/1.1\nHost: h\n\n"},
        {"one bare LF after a field", "GET /a.bin HTTP/1.1\r\nHost: h\nX: y\r\n\r\n"},
        {"a bare LF after the request line", "GET /a.bin HTTP/1.1\nHost: h\r\n\r\n"},
        {"a bare LF ending the head", "GET /a.bin HTTP/1.1\r\nHost: h\r\n\n"},
        {"a folded field", "GET /a.bin HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n"},
        {"two spaces after the method", "GET  /a.bin HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"a space in the target", "GET /a b.bin HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"no Host", "GET /a.bin HTTP/1.1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        const test::TAnswer answer = Exchange(server.Port(), c.head + second);
        EXPECT_EQ(answer.Status, 400) << c.name << ": " << answer.Raw;
        // The one answer is the 400 itself. A second status line, even another refusal, would mean
        // that the server went on parsing after a head it could not trust.
        EXPECT_EQ(CountAnswers(answer.Raw), 1u) << c.name << ": " << answer.Raw;
        EXPECT_EQ(answer.Raw.find("SECOND"), std::string::npos) << c.name;
    }

    // What the rules allow: spaces around a value, an empty value, a
    // request line of HTTP/1.0 without fields; both requests are answered.
    const std::string fine[] = {
        "GET /a.bin HTTP/1.1\r\nHost: h\r\nX:  spaced \t\r\nEmpty:\r\nContent-Length: 0\r\n\r\n",
        "GET /a.bin?q=%41&b HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET /a.bin HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    };
    // These guard against a parser that is too strict. The HTTP/1.0 head asks for keep-alive
    // because that version closes after one answer by default, and then the second request would
    // go unanswered.
    for (const auto& head : fine) {
        const test::TAnswer answer = Exchange(server.Port(), head + second);
        EXPECT_EQ(answer.Status, 200) << head;
        EXPECT_EQ(CountAnswers(answer.Raw), 2u) << head << answer.Raw;
        EXPECT_NE(answer.Raw.find("SECOND"), std::string::npos) << head;
    }
}

}  // namespace
}  // namespace qeva
