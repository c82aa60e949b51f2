// The launch server answers one byte range of a static file, as a launcher
// fetching chunks asks for it; anything else gets the whole file.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "LaunchServer.h"
#include "support/TestSupport.h"

namespace qeva {
namespace {

using publish::TLaunchServer;
using publish::TServeOptions;

// Runs a real server on a directory with a 1000-byte file and a descriptor, started anew for each
// test and asked over HTTP.
class ServeRange : public ::testing::Test {
  protected:
    void SetUp() override {
        // Repeats the alphabet, so neighbouring bytes differ and a range shifted by one shows:
        // bytes 10 to 19 are "klmnopqrst".
        for (std::size_t i = 0; i < Content_.size(); ++i) {
            Content_[i] = static_cast<char>('a' + i % 26);
        }
        test::WriteFile(Dir_.Path() / "lib" / "data.bin", Content_);
        test::WriteFile(Dir_.Path() / "app.qeva.xml", "<qeva-launch-descriptor app=\"demo\"/>\n");
        TServeOptions options;
        options.Directory = Dir_.Str();
        Server_ = std::make_unique<TLaunchServer>(
            options, [](const std::string& Document) { return Document; });
        Server_->Start();
    }

    // Every request uses a client of its own, and a server that stays silent fails the request
    // after 30 seconds.
    httplib::Result Get(const std::string& Path, httplib::Headers Headers) {
        httplib::Client client("127.0.0.1", Server_->Port());
        client.set_read_timeout(30, 0);
        return client.Get(Path, Headers);
    }

    // The server is declared last and therefore destroyed first, while the directory it serves
    // still exists.
    test::TempDir Dir_;
    std::string Content_ = std::string(1000, '\0');
    std::unique_ptr<TLaunchServer> Server_;
};

// Both ends count from 0 and are inclusive. "-5" means the last five bytes, 995 to 999. An end
// past the file is cut to 999, and "-5000", longer than the file, gives all of it, still as a 206.
// The unit may be in capitals and blanks around the value are ignored.
TEST_F(ServeRange, AnswersOneRangeWith206AndItsContentRange) {
    struct Case {
        const char* range;
        std::size_t first;
        std::size_t last;
    };
    const Case cases[] = {
        {"bytes=10-19", 10, 19},     {"bytes=0-0", 0, 0},          {"bytes=990-", 990, 999},
        {"bytes=-5", 995, 999},      {"bytes=900-5000", 900, 999}, {"bytes=-5000", 0, 999},
        {"BYTES=999-999", 999, 999}, {" bytes=1-2 ", 1, 2},
    };
    for (const Case& c : cases) {
        const auto answer = Get("/lib/data.bin", {{"Range", c.range}});
        ASSERT_TRUE(answer) << c.range;
        EXPECT_EQ(answer->status, 206) << c.range;
        // As the last byte is included, the length is last - first + 1: 10-19 is ten bytes and 0-0
        // is one.
        EXPECT_EQ(answer->body, Content_.substr(c.first, c.last - c.first + 1)) << c.range;
        EXPECT_EQ(answer->get_header_value("Content-Range"),
                  "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/1000")
            << c.range;
        EXPECT_EQ(answer->get_header_value("Content-Length"), std::to_string(c.last - c.first + 1))
            << c.range;
        EXPECT_EQ(answer->get_header_value("Accept-Ranges"), "bytes") << c.range;
    }
}

// The last byte is 999, so a range from 1000 on holds nothing, and neither does "-0", the last
// zero bytes. The answer names the file's size so that the client can ask again.
TEST_F(ServeRange, AnswersARangePastTheEndWith416) {
    for (const char* range : {"bytes=1000-", "bytes=1000-1001", "bytes=-0"}) {
        const auto answer = Get("/lib/data.bin", {{"Range", range}});
        ASSERT_TRUE(answer) << range;
        EXPECT_EQ(answer->status, 416) << range;
        EXPECT_EQ(answer->get_header_value("Content-Range"), "bytes */1000") << range;
    }
}

// Several ranges, another unit, a malformed or a conditional request: the
// whole file, as if no range had been asked.
TEST_F(ServeRange, AnswersWhatItDoesNotHonourWithTheWholeFile) {
    // The number of twenty nines does not fit into 64 bits and counts as malformed, not as a start
    // past the end, so it gets 200 where 1000- gets 416. The same goes for a reversed range, a
    // sign before a number and an If-Range condition.
    const httplib::Headers cases[] = {
        {},
        {{"Range", "bytes=0-1,5-6"}},
        {{"Range", "bytes=5-2"}},
        {{"Range", "bytes=abc"}},
        {{"Range", "bytes=1-2-3"}},
        {{"Range", "bytes=+1-2"}},
        {{"Range", "items=0-1"}},
        {{"Range", "bytes=99999999999999999999-"}},
        {{"Range", "bytes=0-1"}, {"If-Range", "\"some-tag\""}},
    };
    for (const httplib::Headers& headers : cases) {
        // Headers are sorted by name, so the case with two is labelled by its If-Range value.
        const std::string what = headers.empty() ? "none" : headers.begin()->second;
        const auto answer = Get("/lib/data.bin", headers);
        ASSERT_TRUE(answer) << what;
        EXPECT_EQ(answer->status, 200) << what;
        EXPECT_EQ(answer->body, Content_) << what;
        EXPECT_FALSE(answer->has_header("Content-Range")) << what;
        // Ranges are still offered, although this one was not honoured.
        EXPECT_EQ(answer->get_header_value("Accept-Ranges"), "bytes") << what;
    }
}

// The nonce from the request is written into the root element, so the body depends on who asks,
// and a piece of it would not fit together with one from another request. Neither range header may
// appear, so ranges are not even offered.
TEST_F(ServeRange, AnswersADescriptorWholeWhateverTheRange) {
    const auto answer = Get("/app.qeva.xml", {{"Range", "bytes=0-3"}, {"Qeva-Nonce", "00ff"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "<qeva-launch-descriptor app=\"demo\" nonce=\"00ff\"/>\n");
    EXPECT_FALSE(answer->has_header("Accept-Ranges"));
    EXPECT_FALSE(answer->has_header("Content-Range"));
}

}  // namespace
}  // namespace qeva
