// The reference launch server: descriptor templates answered with the
// request's nonce and signed per request, other files served as they are.

#include "LaunchServer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/Logger.h"
#include "descriptor/Descriptor.h"
#include "support/TestSigning.h"
#include "support/TestSupport.h"
#include "util/HttpClient.h"

namespace qeva {
namespace {

using publish::IsServablePath;
using publish::SetRootNonce;
using publish::TLaunchServer;
using publish::TServeOptions;

TEST(ServeTest, SetsTheRootNonce) {
    struct Case {
        const char* document;
        const char* expected;
    };
    // A missing nonce goes behind the last attribute, before ">" or "/>". A nonce already there
    // has only its value replaced, so its quotes and the line break before it stay. The ">" inside
    // a quoted value must not pass for the end of the tag, nor the longer element name inside a
    // comment for the root.
    const Case cases[] = {
        {"<qeva-launch-descriptor app=\"a\">", "<qeva-launch-descriptor app=\"a\" nonce=\"N\">"},
        {"<qeva-launch-descriptor/>", "<qeva-launch-descriptor nonce=\"N\"/>"},
        {"<qeva-launch-descriptor nonce='old' app=\"a>b\">",
         "<qeva-launch-descriptor nonce='N' app=\"a>b\">"},
        {"<!-- <qeva-launch-descriptor-x> --><qeva-launch-descriptor\n  nonce=\"\">",
         "<!-- <qeva-launch-descriptor-x> --><qeva-launch-descriptor\n  nonce=\"N\">"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SetRootNonce(c.document, "N"), c.expected) << c.document;
    }
    // Another root, a tag cut off inside a value and an empty text must throw rather than come
    // back without the nonce.
    for (const char* bad : {"<other/>", "<qeva-launch-descriptor app=\"a", ""}) {
        EXPECT_THROW(SetRootNonce(bad, "N"), std::invalid_argument) << bad;
    }
}

TEST(ServeTest, ServesOnlyPathsInsideItsDirectory) {
    struct Case {
        const char* path;
        bool servable;
    };
    // Two dots count only as a whole path segment: "/a..b" is an ordinary name, while "/a/../../b"
    // is refused. A path without a leading slash is refused too, and so is the empty one.
    const Case cases[] = {
        {"/app.xml", true},    {"/lib/a.jar", true}, {"/a..b", true},      {"/../secret", false},
        {"/a/../../b", false}, {"/a/./b", false},    {"/a\\..\\b", false}, {"/C:/x", false},
        {"relative", false},   {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsServablePath(c.path), c.servable) << c.path;
    }
}

TEST(ServeTest, SignsEachRequestAndServesStaticFiles) {
    test::TempDir dir;
    // The size of 5 is the length of "12345", the content written to lib/a.bin next; the two must
    // change together.
    test::WriteFile(dir.Path() / "app.xml",
                    "<qeva-launch-descriptor app=\"demo\" destination=\"" + dir.Str() +
                        "\">\n<file name=\"lib/a.bin\" size=\"5\"/>\n</qeva-launch-descriptor>\n");
    test::WriteFile(dir.Path() / "lib" / "a.bin", "12345");
    TServeOptions options;
    options.Directory = dir.Str();
    TLaunchServer server(
        options, [](const std::string& Document) { return test::SignDocumentForTests(Document); });
    server.Start();
    // The port is asked for after Start, and the link carries it.
    const std::string link =
        "qeva-launcher://127.0.0.1:" + std::to_string(server.Port()) + "/app.xml";

    test::DrainQueue();
    Log.TakeText();
    // The second round asks the same server for the same template, so answering once must not
    // spoil the next answer.
    for (int round = 0; round < 2; ++round) {
        std::optional<int> result;
        TDescriptor descriptor;
        descriptor.Source = link;
        // The optional tells "not reported yet" from a result of 0. It is declared ahead of the
        // descriptor and so outlives the callback that refers to it.
        descriptor.OnDone = [&result](TDescriptor&, int AResult) { result = AResult; };
        descriptor.Start();
        ASSERT_TRUE(test::PumpUntil([&] { return result.has_value(); }));
        EXPECT_EQ(result, 0);
        EXPECT_EQ(descriptor.App, "demo");
        EXPECT_EQ(descriptor.Nonce.size(), 16u);
    }

    HttpClient client;
    EXPECT_EQ(client.Get(server.BaseUrl() + "/lib/a.bin"), "12345");
    EXPECT_THROW(client.Get(server.BaseUrl() + "/lib/missing.bin"), EHttpClient);
    // A double quote would end the attribute value that the nonce is written into, so the request
    // must fail instead of being signed.
    client.AddHeader("Qeva-Nonce", "abc\"def");
    EXPECT_THROW(client.Get(server.BaseUrl() + "/app.xml"), EHttpClient);
}

TEST(ServeTest, AnswersHeadAndGetWithTheLengthAndLogsOneLinePerRequest) {
    test::TempDir dir;
    test::WriteFile(dir.Path() / "a.bin", std::string(70000, 'x'));
    std::mutex lock;
    std::vector<std::string> lines;
    TServeOptions options;
    options.Directory = dir.Str();
    options.RequestLog = [&](const std::string& Line) {
        // The log callback runs on the server's threads, so the list needs the lock.
        const std::lock_guard guard(lock);
        lines.push_back(Line);
    };
    // Held by pointer so that the test can end the server before it reads the lines. The lock and
    // the list are declared earlier because the callback refers to both.
    auto server = std::make_unique<TLaunchServer>(
        options, [](const std::string& Document) { return Document; });
    server->Start();

    httplib::Client client("127.0.0.1", server->Port());
    const auto head = client.Head("/a.bin");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Length"), "70000");
    // HEAD announces the length of the file but sends no body, which is why its log line below
    // counts 0 bytes.
    EXPECT_TRUE(head->body.empty());
    const auto get = client.Get("/a.bin");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->get_header_value("Content-Length"), "70000");
    EXPECT_EQ(get->body.size(), 70000u);
    const auto missing = client.Get("/none");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    // A line is written once its answer was sent, so the lines of requests
    // served by different threads may come in either order; the server's end
    // waits for every serving thread.
    server.reset();
    const std::lock_guard guard(lock);
    ASSERT_EQ(lines.size(), 3u);
    // Sorting gives a fixed order whatever thread wrote first: "GET /a.bin", "GET /none", "HEAD
    // /a.bin".
    std::sort(lines.begin(), lines.end());
    EXPECT_TRUE(lines[0].starts_with("GET /a.bin 200 70000 bytes ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("GET /none 404 ")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("HEAD /a.bin 200 0 bytes ")) << lines[2];
    for (const auto& line : lines) {
        EXPECT_TRUE(line.ends_with(" ms")) << line;
    }
}

// Two descriptor requests are signed at the same time: each signing waits
// until the other has begun, which a server that signs one at a time never
// lets happen.
TEST(ServeTest, SignsConcurrentRequestsAtOnce) {
    test::TempDir dir;
    test::WriteFile(dir.Path() / "app.xml", "<qeva-launch-descriptor app=\"demo\"/>");
    std::mutex lock;
    std::condition_variable changed;
    int signing = 0;
    TServeOptions options;
    options.Directory = dir.Str();
    // With a single thread the first signing would hold the only worker, and the second could not
    // begin.
    options.Threads = 2;
    TLaunchServer server(options, [&](const std::string& Document) {
        std::unique_lock guard(lock);
        // The count only rises, so the first signer still sees 2 on waking even if the second has
        // already returned.
        ++signing;
        changed.notify_all();
        // Waiting releases the lock, which lets the other signer in. The time limit turns a server
        // that signs one at a time into a failed test instead of a hang.
        if (!changed.wait_for(guard, std::chrono::seconds(20), [&] { return signing >= 2; })) {
            throw std::runtime_error("signed alone");
        }
        return Document;
    });
    server.Start();
    std::vector<int> statuses(2, 0);
    {
        // Each jthread joins when it is destroyed, so the end of this block waits for both answers
        // before the statuses are read. Each thread writes its own element of a vector that no
        // longer grows.
        std::vector<std::jthread> clients;
        for (int& status : statuses) {
            clients.emplace_back([&server, &status] {
                httplib::Client client("127.0.0.1", server.Port());
                // Longer than the 20 seconds a lone signing waits, so that case shows up as the
                // server's answer and not as a client timeout.
                client.set_read_timeout(60);
                const auto answer = client.Get("/app.xml");
                // -1 stands for no answer at all, as opposed to an error status from the server.
                status = answer ? answer->status : -1;
            });
        }
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
}

}  // namespace
}  // namespace qeva
