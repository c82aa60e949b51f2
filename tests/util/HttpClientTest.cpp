/*
 * Drives the HTTP client against a scripted server on the loopback interface and checks both what
 * goes out and what comes back. A test registers a reply for a path, sends a request through a
 * client, then compares the returned or delivered body, or the raised error, with what it expects;
 * several also read the server's record of requests or connections. Failure tests rely on two
 * separate signs: the C++ type that is caught and the class name the error reports, which need not
 * match. Time limits, abort checks and headers belong to the client object, so they are set before
 * the request they should affect, and table-driven tests that send requests build a new client for
 * each row.
 */
#include "util/HttpClient.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "support/TestHttpServer.h"
#include "support/TestSupport.h"
#include "util/HttpTls.h"
#include "util/Locations.h"

namespace qeva {
namespace {

using test::TestHttpServer;
using test::TScriptedResponse;

// The message and class of the error a request raises; empty on success.
struct Outcome {
    // The name the error reports about itself, which can be less specific than its C++ type: the
    // "/close" case below reports EHttpClient although noResponse is true.
    std::string className;
    std::string message;
    bool noResponse = false;  // raised as EHttpNoResponse
};

// Turns a raised error into values that a table can compare; the body of a successful request is
// dropped. Only QevaError is caught, so an exception of another kind leaves this function and
// fails the test.
Outcome Fetch(HttpClient& Client, const std::string& Url) {
    try {
        Client.Get(Url);
        return {};
    } catch (const QevaError& error) {
        // The cast works on a pointer because a failed pointer cast gives nullptr, where a failed
        // reference cast would throw from inside the handler.
        return {error.ClassName(), error.what(),
                dynamic_cast<const EHttpNoResponse*>(&error) != nullptr};
    }
}

TEST(HttpClientTest, SendsHeadersInOrderAndReturnsBody) {
    TestHttpServer server;
    server.On("/d.xml", TScriptedResponse::Ok("<doc/>"));
    HttpClient client;
    client.AddHeader("Qeva-Launcher", "1.1.17.0");
    client.AddHeader("Qeva-Platform", "win32");
    client.AddHeader("Qeva-Nonce", "0123456789ABCDEF");

    EXPECT_EQ(client.Get(server.Url("/d.xml?a=1")), "<doc/>");

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "GET");
    EXPECT_EQ(requests[0].Version, "HTTP/1.1");
    EXPECT_EQ(requests[0].Target, "/d.xml?a=1");
    // The HTTP library adds headers of its own, such as Host, so only those starting with "Qeva-"
    // are compared. A vector keeps their order, which a map would lose.
    std::vector<std::string> own;
    for (const auto& [name, value] : requests[0].Headers) {
        if (name.rfind("Qeva-", 0) == 0) {
            own.push_back(name + ": " + value);
        }
    }
    EXPECT_EQ(own, (std::vector<std::string>{"Qeva-Launcher: 1.1.17.0", "Qeva-Platform: win32",
                                             "Qeva-Nonce: 0123456789ABCDEF"}));
}

// libcurl takes a header line that ends right after its colon as a request to leave that header
// out, so an empty value needs different handling from a filled one.
TEST(HttpClientTest, AnEmptyHeaderValueIsStillSent) {
    TestHttpServer server;
    server.On("/d.xml", TScriptedResponse::Ok("<doc/>"));
    HttpClient client;
    client.AddHeader("Qeva-Launcher", "");
    client.AddHeader("Qeva-Platform", "win32");

    client.Get(server.Url("/d.xml"));

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    std::vector<std::string> own;
    for (const auto& [name, value] : requests[0].Headers) {
        if (name.rfind("Qeva-", 0) == 0) {
            own.push_back(name + ": " + value);
        }
    }
    EXPECT_EQ(own, (std::vector<std::string>{"Qeva-Launcher: ", "Qeva-Platform: win32"}));
}

// libcurl removes "." and ".." segments from a path unless told to keep it as is. The path here
// has both, and a "%20" that must be neither decoded nor escaped a second time.
TEST(HttpClientTest, ThePathIsSentAsBuilt) {
    TestHttpServer server;
    server.On("/x/../a%20b/./c", TScriptedResponse::Ok("dots kept"));
    HttpClient client;
    EXPECT_EQ(client.Get(server.Url("/x/../a%20b/./c")), "dots kept");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].Target, "/x/../a%20b/./c");
}

// No byte past the limit reaches the sink, and an announced length that breaks
// it fails before any byte of the body does.
TEST(HttpClientTest, TheBodyLimitEndsOversizedAndMislabelledBodies) {
    // Far more than any limit here: as good as endless for the client.
    constexpr std::uint64_t kFlood = 64 * 1024 * 1024;
    // 1185 bytes meets the exact limit and also lies below the upper limit of 1500, so the same
    // body succeeds under both.
    const std::string declared(1185, 'd');
    TestHttpServer server;
    server.On("/exact", TScriptedResponse::Ok(declared));
    TScriptedResponse chunked = TScriptedResponse::Ok(declared);
    chunked.Chunked = true;
    server.On("/exact-chunked", chunked);
    // A chunked reply has no Content-Length, so a body of 1000 bytes shows itself as too short
    // only when it ends. That is why "/short-chunked" may deliver 1000 bytes while "/shorter",
    // whose length is announced, may deliver none.
    chunked.Body.resize(1000);
    server.On("/short-chunked", chunked);
    server.On("/flood", TScriptedResponse::Flood(kFlood, false));
    server.On("/flood-chunked", TScriptedResponse::Flood(kFlood, true));
    server.On("/longer", TScriptedResponse::Ok(std::string(2000, 'l')));
    server.On("/shorter", TScriptedResponse::Ok(std::string(1000, 's')));

    const TBodyLimit exactly = TBodyLimit::Exactly(1185);
    const TBodyLimit atMost = TBodyLimit::AtMost(1500);
    struct Case {
        const char* path;
        TBodyLimit limit;
        const char* message;  // nullptr: success
        std::size_t delivered;
    };
    // The wording tells how the mismatch was found: "announced" from the length in the headers,
    // "sent" from counting the body. A reply of 2000 bytes breaks both limits, but the text
    // differs: "instead of the declared 1185" for the exact one, "more than the 1500 accepted" for
    // the upper one.
    const Case cases[] = {
        {"/exact", exactly, nullptr, 1185},
        {"/exact-chunked", exactly, nullptr, 1185},
        {"/exact", atMost, nullptr, 1185},
        {"/flood", exactly, "The server sent more than the declared 1185 bytes.", 1185},
        {"/flood-chunked", exactly, "The server sent more than the declared 1185 bytes.", 1185},
        {"/longer", exactly, "The server announced 2000 bytes instead of the declared 1185.", 0},
        {"/shorter", exactly, "The server announced 1000 bytes instead of the declared 1185.", 0},
        {"/short-chunked", exactly, "The server sent 1000 bytes instead of the declared 1185.",
         1000},
        {"/flood", atMost, "The server sent more than the 1500 bytes accepted.", 1500},
        {"/flood-chunked", atMost, "The server sent more than the 1500 bytes accepted.", 1500},
        {"/longer", atMost, "The server announced 2000 bytes, more than the 1500 accepted.", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.limit.Exact ? " exactly" : " at most"));
        HttpClient client;
        std::size_t delivered = 0;
        try {
            client.Get(server.Url(c.path), c.limit,
                       [&delivered](const char*, std::size_t Size) { delivered += Size; });
            // Reached only when the request succeeded, so a row that expects an error fails here.
            EXPECT_EQ(c.message, nullptr);
        } catch (const EHttpBodySize& error) {
            // Stops the test on an unexpected error and prints its text, before the null message
            // could be compared as a string.
            ASSERT_NE(c.message, nullptr) << error.what();
            EXPECT_STREQ(error.ClassName(), "EHttpBodySize");
            EXPECT_STREQ(error.what(), c.message);
        }
        // A ceiling, not an exact count: the error may be raised before the last permitted bytes
        // have been handed over.
        EXPECT_LE(delivered, c.delivered);
    }
}

// Schannel checks revocation itself and fails when the revocation server
// cannot be reached; OpenSSL checks none unless asked.
TEST(HttpClientTest, RevocationIsCheckedOnlyBestEffort) {
    const bool windows = GetPlatform().rfind("win", 0) == 0;
    EXPECT_EQ(HttpSslOptions(), windows ? CURLSSLOPT_REVOKE_BEST_EFFORT : 0L);
    // The library in use knows the option.
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    // libcurl returns an error code for an option it does not know, so CURLE_OK is the proof
    // needed.
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, HttpSslOptions()), CURLE_OK);
    curl_easy_cleanup(easy);
}

TEST(HttpClientTest, EveryFailureRaisesWithClassAndMessage) {
    TestHttpServer server;
    // The reply promises 1000 bytes and goes quiet after 100, so the stall limit has to work in
    // the middle of a body as well as before the first byte, which "/silent" covers.
    TScriptedResponse partial = TScriptedResponse::Ok(std::string(1000, 'x'));
    partial.Action = TScriptedResponse::TAction::Stall;
    partial.StallAfterBytes = 100;
    TScriptedResponse noStatusLine;
    noStatusLine.Raw = "garbage\r\n\r\n";
    server.On("/moved", TScriptedResponse::WithStatus(301, {{"Location", "/d.xml"}}));
    server.On("/found", TScriptedResponse::WithStatus(302, {{"Location", "/d.xml"}}));
    server.On("/error", TScriptedResponse::WithStatus(500));
    server.On("/close", TScriptedResponse::Close());
    server.On("/silent", TScriptedResponse::StallAfter(0));
    server.On("/partial", partial);
    server.On("/garbage", noStatusLine);
    // The largest 64-bit count makes a body that cannot be read to its end; the 404 has to be
    // reported without waiting for it.
    TScriptedResponse endlessError = TScriptedResponse::Flood(~std::uint64_t{0}, false);
    endlessError.Status = 404;
    server.On("/endless-error", endlessError);
    // The redirect target exists, so a client that followed the redirection would succeed and
    // leave a request for it in the server's record.
    server.On("/d.xml", TScriptedResponse::Ok("target"));

    struct Case {
        const char* path;
        const char* message;  // nullptr: any message
    };
    // "/missing" is not registered above, and the server answers it with 404.
    const Case cases[] = {
        {"/moved", "Unexpected response status code: 301"},
        {"/found", "Unexpected response status code: 302"},
        {"/missing", "Unexpected response status code: 404"},
        {"/error", "Unexpected response status code: 500"},
        {"/close", "Invalid protocol version in response: \"\""},
        {"/silent", "No data received for 1 seconds"},
        {"/partial", "No data received for 1 seconds"},
        {"/garbage", nullptr},
        {"/endless-error", "Unexpected response status code: 404"},
    };
    for (const auto& c : cases) {
        HttpClient client;
        // One second keeps the two stalling rows short, and is the number their messages quote.
        client.SetStallTimeout(std::chrono::milliseconds(1000));
        const Outcome outcome = Fetch(client, server.Url(c.path));
        EXPECT_EQ(outcome.className, "EHttpClient") << c.path;
        // Callers tell an unresponsive server by the type, not the text.
        EXPECT_EQ(outcome.noResponse, std::string_view(c.path) == "/close") << c.path;
        if (c.message) {
            EXPECT_EQ(outcome.message, c.message) << c.path;
        } else {
            EXPECT_FALSE(outcome.message.empty()) << c.path;
            // An answer that is not HTTP must stay distinguishable from the case this constant
            // describes.
            EXPECT_NE(outcome.message, kNoStatusLineMessage) << c.path;
        }
    }
    // Redirections were not followed.
    for (const auto& request : server.Requests()) {
        EXPECT_NE(request.Target, "/d.xml");
    }
}

// What the files' limit allows: the base, and a second more for every KiB of
// a body whose size is known; a body bounded only from above gets the base.
TEST(HttpClientTest, TheTotalLimitGrowsWithTheKnownSizeOfTheBody) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const TTotalLimit files = HttpClient::kDefaultTotalLimit;
    EXPECT_EQ(files.Base, seconds(60));
    EXPECT_EQ(files.BytesPerSecond, 1024u);
    struct Case {
        TTotalLimit limit;
        TBodyLimit body;
        milliseconds expected;
    };
    // Part of a second counts as a whole one: 1 byte at 1024 per second adds 1 second, giving 61,
    // and 1 MiB adds 1024. The largest size would add 2^54 seconds, too many for a 64-bit count of
    // milliseconds, so the addition is capped at 2^40. A rate of 0 adds nothing and must not be
    // divided by; a default limit yields 0.
    const Case cases[] = {
        {files, TBodyLimit::Exactly(0), seconds(60)},
        {files, TBodyLimit::Exactly(1), seconds(61)},
        {files, TBodyLimit::Exactly(1024 * 1024), seconds(60 + 1024)},
        {files, TBodyLimit::AtMost(1 << 30), seconds(60)},
        {files, TBodyLimit{~std::uint64_t{0}, true}, seconds(60) + seconds(std::int64_t{1} << 40)},
        {{seconds(30), 0}, TBodyLimit::Exactly(1 << 30), seconds(30)},
        {{}, TBodyLimit::Exactly(1 << 30), milliseconds(0)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.limit.For(c.body), c.expected) << c.body.Size;
    }
}

// A byte every tenth of a second never stalls; the total limit still ends the
// request, as a time-out that callers may try again or stand in for.
TEST(HttpClientTest, ATrickleEndsAtTheTotalLimit) {
    TestHttpServer server;
    // Taken whole, 300 bytes at one per 100 ms would need about 30 seconds, far beyond the limit
    // of one second set below.
    server.On("/trickle",
              TScriptedResponse::Trickle(std::string(300, 't'), 1, std::chrono::milliseconds(100)));
    HttpClient client;
    client.SetTotalLimit({std::chrono::milliseconds(1000), 0});
    try {
        client.Get(server.Url("/trickle"));
        ADD_FAILURE() << "the trickle was taken whole";
    } catch (const EHttpTransient& error) {
        // The type caught is the narrower EHttpTransient, while the reported name stays
        // EHttpClient.
        EXPECT_STREQ(error.ClassName(), "EHttpClient");
        EXPECT_STREQ(error.what(), "No complete answer within 1 seconds");
    }
}

TEST(HttpClientTest, RefusesOtherSchemesAndUnreachableServers) {
    // The port is read while the server is alive and used after the block has destroyed it, so
    // nothing should be listening there.
    int closedPort = 0;
    {
        TestHttpServer gone;
        closedPort = gone.Port();
    }
    // libcurl can be built with support for file and ftp, so these two have to be refused by
    // scheme. Only the class and a non-empty text are checked.
    const std::string urls[] = {
        "http://127.0.0.1:" + std::to_string(closedPort) + "/d.xml",
        "file:///etc/hostname",
        "ftp://127.0.0.1/d.xml",
    };
    for (const auto& url : urls) {
        HttpClient client;
        const Outcome outcome = Fetch(client, url);
        EXPECT_EQ(outcome.className, "EHttpClient") << url;
        EXPECT_FALSE(outcome.message.empty()) << url;
    }
}

TEST(HttpClientTest, ReusesTheConnectionAcrossRequests) {
    TestHttpServer server;
    server.On("/a", TScriptedResponse::Ok("A"));
    server.On("/b", TScriptedResponse::Ok("B"));
    HttpClient client;
    EXPECT_EQ(client.Get(server.Url("/a")), "A");
    EXPECT_THROW(client.Get(server.Url("/missing")), EHttpClient);
    EXPECT_EQ(client.Get(server.Url("/b")), "B");
    // The 404 in the middle counts too: a failed request must leave the connection usable for the
    // next one.
    EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST(HttpClientTest, WritesTheBodyIntoAFreshFile) {
    TestHttpServer server;
    // Twelve blocks of 256 KiB and 17 bytes more, so the last piece is a short one.
    std::string large(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        // The values repeat every 251 bytes, a length that does not divide the block size, so a
        // lost, repeated or swapped block changes the content. Zero bytes occur as well, which
        // would expose handling the body as a C string.
        large[i] = static_cast<char>(i * 7 % 251);
    }
    TScriptedResponse slow = TScriptedResponse::Ok(large);
    slow.ChunkSize = 256 * 1024;
    slow.ChunkPause = std::chrono::milliseconds(5);
    server.On("/big.bin", slow);
    server.On("/moved", TScriptedResponse::WithStatus(301, {{"Location", "/big.bin"}}));
    test::TempDir dir;
    // The two escaped bytes are one non-ASCII letter in UTF-8. The client gets the path as UTF-8
    // text, and u8path makes the test's own file access read it the same way.
    const std::string path = dir.Str() + "sub-\xC3\xA4.bin";
    test::WriteFile(std::filesystem::u8path(path), "old content");

    HttpClient client;
    client.GetToFile(server.Url("/big.bin"), path);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(test::ReadFile(std::filesystem::u8path(path)) == large);

    // A refused response leaves the file created for it empty.
    EXPECT_THROW(client.GetToFile(server.Url("/moved"), path), EHttpClient);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(path)));
    // The file held the large body just before, so a size of 0 shows that it was emptied although
    // the response was refused.
    EXPECT_EQ(std::filesystem::file_size(std::filesystem::u8path(path)), 0u);

    // A target that cannot be opened raises the same class as a failed request, so callers need
    // only one handler.
    EXPECT_THROW(client.GetToFile(server.Url("/big.bin"), dir.Str() + "no/such/dir/f"),
                 EHttpClient);
}

TEST(HttpClientTest, AbortCheckEndsARunningTransfer) {
    TestHttpServer server;
    server.On("/silent", TScriptedResponse::StallAfter(0));
    TScriptedResponse slow = TScriptedResponse::Ok(std::string(1 << 20, 'x'));
    slow.ChunkSize = 4096;
    slow.ChunkPause = std::chrono::milliseconds(1);
    server.On("/slow", slow);

    // The silent path delivers nothing, so the check must be polled even when no data arrives; the
    // slow one sends 256 pieces of 4096 bytes and is cut off while data flows.
    for (const char* path : {"/silent", "/slow"}) {
        std::atomic<int> polls{0};
        HttpClient client;
        // The first two polls let the transfer continue and the third ends it, so the abort hits a
        // request already under way.
        client.SetAbortCheck([&polls] { return ++polls > 2; });
        try {
            client.Get(server.Url(path));
            ADD_FAILURE() << path << " was not aborted";
        } catch (const EHttpAborted& error) {
            EXPECT_STREQ(error.ClassName(), "EHttpAborted") << path;
        }
    }
}

}  // namespace
}  // namespace qeva
