// The reference launch server: descriptor templates answered with the
// request's nonce and signed per request, other files served as they are.
// Which files are templates and which one a request gets: ServeTemplateTest.

#include "LaunchServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "ConnectionWatch.h"
#include "KeyFiles.h"
#include "ServeExchange.h"
#include "core/Logger.h"
#include "descriptor/CanonicalContent.h"
#include "descriptor/Descriptor.h"
#include "support/TestSigning.h"
#include "support/TestSocket.h"
#include "support/TestSupport.h"
#include "util/HttpClient.h"

namespace qeva {
namespace {

namespace fs = std::filesystem;
using publish::IsServablePath;
using publish::RefuseKeysInsideDirectory;
using publish::SetRootNonce;
using publish::TConnectionWatch;
using publish::TLaunchServer;
using publish::TServeOptions;
using test::Exchange;
using test::TAnswer;

// Checks the text edit that puts a nonce into a template. An existing nonce value is replaced
// between its own quotes, a missing attribute is added at the end of the root's start tag, and the
// other bytes stay as they were.
TEST(ServeTest, SetsTheRootNonce) {
    struct Case {
        const char* document;
        const char* expected;
    };
    // A '>' inside a quoted value does not end the tag: with app="a>b" the search for attributes
    // has to go on past it. Spaces, line breaks and tabs around '=' are kept, and a byte order
    // mark or XML declaration before the root is passed over.
    const Case cases[] = {
        {"<qeva-launch-descriptor app=\"a\"></qeva-launch-descriptor>",
         "<qeva-launch-descriptor app=\"a\" nonce=\"N\"></qeva-launch-descriptor>"},
        {"<qeva-launch-descriptor/>", "<qeva-launch-descriptor nonce=\"N\"/>"},
        {"<qeva-launch-descriptor nonce='old' app=\"a>b\"/>",
         "<qeva-launch-descriptor nonce='N' app=\"a>b\"/>"},
        {"<qeva-launch-descriptor app = 'x'\n  nonce =\t\"\" />",
         "<qeva-launch-descriptor app = 'x'\n  nonce =\t\"N\" />"},
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?><qeva-launch-descriptor\n/>",
         "\xEF\xBB\xBF<?xml version=\"1.0\"?><qeva-launch-descriptor\n nonce=\"N\"/>"},
        // Markup inside a comment, a processing instruction, a document type
        // or text is not the root, however much it looks like it.
        {"<!-- <qeva-launch-descriptor app=\"x\"> --><qeva-launch-descriptor app=\"a\"/>",
         "<!-- <qeva-launch-descriptor app=\"x\"> --><qeva-launch-descriptor app=\"a\" "
         "nonce=\"N\"/>"},
        {"<?pi <qeva-launch-descriptor nonce=''>?><!DOCTYPE qeva-launch-descriptor ["
         "<!ENTITY e \"<qeva-launch-descriptor nonce=''>\">]><qeva-launch-descriptor/>",
         "<?pi <qeva-launch-descriptor nonce=''>?><!DOCTYPE qeva-launch-descriptor ["
         "<!ENTITY e \"<qeva-launch-descriptor nonce=''>\">]><qeva-launch-descriptor "
         "nonce=\"N\"/>"},
        {"<qeva-launch-descriptor><![CDATA[<qeva-launch-descriptor nonce=''>]]>"
         "</qeva-launch-descriptor>",
         "<qeva-launch-descriptor nonce=\"N\"><![CDATA[<qeva-launch-descriptor nonce=''>]]>"
         "</qeva-launch-descriptor>"},
    };
    // Whole documents are compared, so a change to quotes or white space anywhere outside the
    // nonce fails as well.
    for (const auto& c : cases) {
        EXPECT_EQ(SetRootNonce(c.document, "N"), c.expected) << c.document;
    }
    // The launcher takes every element of the root's name as the root, so a
    // template with another one, or with another root, is never answered.
    const std::string bad[] = {
        "<other/>",
        "<other><qeva-launch-descriptor/></other>",
        "<qeva-launch-descriptor><qeva-launch-descriptor/></qeva-launch-descriptor>",
        "<qeva-launch-descriptor><file/><a><qeva-launch-descriptor/></a></qeva-launch-descriptor>",
        "<qeva-launch-descriptor nonce='a' nonce='b'/>",
        "<qeva-launch-descriptor app=\"a",
        "<qeva-launch-descriptor/>\n<!-- <qeva-launch-descriptor/>",
        std::string("<qeva-launch-descriptor/>\0<qeva-launch-descriptor/>", 51),
        "",
    };
    // The document with a NUL is built with its length, 25 + 1 + 25 = 51 bytes. Without it the
    // string would end after the first element and be a valid template. The one before it has a
    // complete root too, and is refused for the comment left open behind it.
    for (const auto& document : bad) {
        EXPECT_THROW(SetRootNonce(document, "N"), std::invalid_argument) << document;
    }
}

// The paths are judged by their text alone: none of these files is created, yet some are servable.
// Links are the concern of the next test, which needs real files.
TEST(ServeTest, ServesOnlyPathsInsideItsDirectory) {
    struct Case {
        const char* path;
        bool servable;
    };
    // Two dots are refused only as a whole segment, so "/a..b" passes and "/a/../../b" does not.
    // Empty segments, a slash at the end, backslashes, drive colons and control characters are
    // refused too, which keeps out forms that another platform would read as a separator or a
    // root.
    const Case cases[] = {
        {"/app.xml", true},      {"/lib/a.jar", true},  {"/a..b", true},   {"/.hidden", true},
        {"/../secret", false},   {"/a/../../b", false}, {"/a/./b", false}, {"/a\\..\\b", false},
        {"/C:/x", false},        {"relative", false},   {"", false},       {"/", false},
        {"//etc/passwd", false}, {"/a//b", false},      {"/a/", false},    {"/..", false},
        {"/c:", false},          {"/a\x01b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsServablePath(c.path), c.servable) << c.path;
    }
    // Kept out of the table because its const char* would end at the NUL and check "/a" instead.
    // The view's length of 4 carries the NUL and the byte behind it into the check.
    EXPECT_FALSE(IsServablePath(std::string_view("/a\0b", 4)));
}

// Whatever a request path says, the answer comes from a file inside the
// served directory, found by resolving every link, or is refused.
TEST(ServeTest, AnswersNothingOutsideItsDirectory) {
    // The served directory is one level below the temporary root, so that there are real files
    // just outside it. Both outside files hold SECRET, one as plain text and one as a template, so
    // a leak by either way of serving shows in the body.
    test::TempDir root;
    const fs::path site = root.Path() / "site";
    test::WriteFile(root.Path() / "secret.txt", "SECRET");
    test::WriteFile(root.Path() / "outside" / "evil.qeva.xml",
                    "<qeva-launch-descriptor app=\"SECRET\"/>");
    test::WriteFile(site / "app.qeva.xml", "<qeva-launch-descriptor app=\"demo\"/>");
    test::WriteFile(site / "lib" / "a.bin", "12345");
    test::WriteFile(site / "with space" / "b.bin", "678");
    // Three of the links lead out of the site: to a file, to a directory, and from a subdirectory.
    // The relative one, inner-link, stays inside and must still be served, so refusing every link
    // would not pass.
    fs::create_symlink(root.Path() / "secret.txt", site / "secret-link");
    fs::create_symlink(root.Path() / "outside", site / "outside-link");
    fs::create_symlink("lib/a.bin", site / "inner-link");
    fs::create_symlink(root.Path() / "secret.txt", site / "lib" / "deep-link");
    const std::string secret = (root.Path() / "secret.txt").string();
    const std::string evil = (root.Path() / "outside" / "evil.qeva.xml").string();
    // Turns an absolute path into one segment without a visible slash. It becomes a path again
    // only after decoding, which catches a server that checks the target before it decodes it.
    auto encodeSlashes = [](std::string Text) {
        std::string out;
        for (char c : Text) {
            out += c == '/' ? std::string("%2f") : std::string(1, c);
        }
        return out;
    };

    TServeOptions options;
    options.Directory = site.string();
    TLaunchServer server(options, [](const std::string& Document) { return Document; });
    server.Start();

    // The absolute paths start with a slash of their own, so the added one makes a double slash.
    // The "%252e" target decodes once to the literal text "%2e%2e"; it would climb out of the
    // directory only if it were decoded twice.
    const std::string refused[] = {
        "/" + secret,
        "//proc/self/root" + secret,
        "/" + encodeSlashes(secret),
        "/%2e%2e/secret.txt",
        "/lib/../../secret.txt",
        "/lib/%2e%2e/%2e%2e/secret.txt",
        "/./lib/a.bin",
        "//lib/a.bin",
        "/..\\secret.txt",
        "/lib%5c..%5c..%5csecret.txt",
        "/C:/secret.txt",
        "/c:%5csecret.txt",
        "/lib/a.bin%00.qeva.xml",
        "/%252e%252e/secret.txt",
        "/secret-link",
        "/lib/deep-link",
        "/outside-link/evil.qeva.xml",
        "/" + evil,
        "/" + encodeSlashes(evil),
        "/lib/%zz",
        "http://127.0.0.1" + secret,
        "*",
    };
    // The nonce is sent with each target because a template asked for without one gets 400 anyway.
    // With it, evil.qeva.xml can be refused only for where it lies.
    for (const auto& target : refused) {
        const TAnswer answer = Exchange(server.Port(), "GET " + target +
                                                           " HTTP/1.1\r\nHost: h\r\n"
                                                           "Qeva-Nonce: 0123abcd\r\n"
                                                           "Connection: close\r\n\r\n");
        // Either status will do, since a malformed target and a file that is not there are refused
        // in different ways. What matters is that no target gets 200.
        EXPECT_TRUE(answer.Status == 404 || answer.Status == 400)
            << target << ": " << answer.Status;
        // The search is case-sensitive and the file is named secret.txt, so an error page that
        // repeats the path does not count as a leak.
        EXPECT_EQ(answer.Body.find("SECRET"), std::string::npos) << target;
    }

    struct Served {
        const char* target;
        const char* body;
    };
    // The other side of the refusals: escapes are decoded, a link that stays inside is followed,
    // and the dots after '?' belong to the query and not to the path.
    const Served served[] = {
        {"/lib/a.bin", "12345"},
        {"/lib/%61.bin", "12345"},
        {"/with%20space/b.bin", "678"},
        {"/inner-link", "12345"},
        {"/lib/a.bin?x=/../../secret.txt", "12345"},
    };
    for (const auto& s : served) {
        const TAnswer answer = Exchange(server.Port(), std::string("GET ") + s.target +
                                                           " HTTP/1.1\r\nHost: h\r\n"
                                                           "Connection: close\r\n\r\n");
        EXPECT_EQ(answer.Status, 200) << s.target;
        EXPECT_EQ(answer.Body, s.body) << s.target;
    }
}

// A private key below the served directory could be downloaded by anyone, so the check has to find
// it however the key or the directory is written.
TEST(ServeTest, RefusesToServeADirectoryHoldingItsKey) {
    test::TempDir root;
    const fs::path site = root.Path() / "site";
    test::WriteFile(site / "keys" / "key.pem", "k");
    test::WriteFile(root.Path() / "site-keys" / "key.pem", "k");
    test::WriteFile(root.Path() / "key.pem", "k");
    fs::create_symlink(site, root.Path() / "site-link");
    fs::create_symlink(site / "keys" / "key.pem", root.Path() / "key-link.pem");
    test::WriteFile(root.Path() / "linked.pem", "k");
    // A hard link has no target to resolve: both names are the same file, and the key's own path
    // lies outside the site. Only comparing the files themselves, not their paths, finds this one.
    fs::create_hard_link(root.Path() / "linked.pem", site / "innocent.txt");

    struct Case {
        fs::path key;
        fs::path directory;
        bool refused;
    };
    // The directory site-keys starts with the same letters as site but lies beside it, so
    // comparing paths as plain strings would refuse it wrongly. The path with ".." and those
    // through links must be resolved before they are compared.
    const Case cases[] = {
        {site / "keys" / "key.pem", site, true},
        {root.Path() / "site-link" / "keys" / "key.pem", site, true},
        {site / "keys" / "key.pem", root.Path() / "site-link", true},
        {root.Path() / "key-link.pem", site, true},
        {site / "keys" / ".." / "keys" / "key.pem", site / "keys" / "..", true},
        {root.Path() / "key.pem", root.Path(), true},
        {root.Path() / "site-keys" / "key.pem", site, false},
        {root.Path() / "key.pem", site, false},
        // The same file under another name inside the directory.
        {root.Path() / "linked.pem", site, true},
    };
    for (const auto& c : cases) {
        // The first key lies outside the site in each case, and the key under test comes second. A
        // check that stopped after the first key would miss the refusals inside the site.
        const std::vector<std::string> keys = {(root.Path() / "key.pem").string(), c.key.string()};
        if (c.refused) {
            EXPECT_THROW(RefuseKeysInsideDirectory(keys, c.directory.string()), std::runtime_error)
                << c.key << " in " << c.directory;
        } else {
            EXPECT_NO_THROW(RefuseKeysInsideDirectory(keys, c.directory.string()))
                << c.key << " in " << c.directory;
        }
    }
}

// Only GET and HEAD are answered, without a body, and a request too large in
// any part is refused before it is read whole; the server goes on serving.
TEST(ServeTest, RefusesOtherMethodsBodiesAndOversizedRequests) {
    test::TempDir dir;
    test::WriteFile(dir.Path() / "a.bin", "12345");
    TServeOptions options;
    options.Directory = dir.Str();
    TLaunchServer server(options, [](const std::string& Document) { return Document; });
    server.Start();

    // Large in both number and size: 100,000 fields of about 38 bytes make some 3.8 MB. The server
    // has to give up part of the way through and still get its answer out.
    std::string flood = "GET /a.bin HTTP/1.1\r\nHost: h\r\n";
    for (int i = 0; i < 100000; ++i) {
        flood += "X-Filler-" + std::to_string(i) + ": " + std::string(20, 'x') + "\r\n";
    }
    flood += "\r\n";
    std::string manySmall = "GET /a.bin HTTP/1.1\r\nHost: h\r\n";
    // The opposite of the flood: 1,000 fields of 4 bytes are only 4,000 bytes in all, so this case
    // is about the number of fields and not their size.
    for (int i = 0; i < 1000; ++i) {
        manySmall += "X:\r\n";
    }
    manySmall += "\r\n";
    struct Case {
        std::string name;
        std::string request;
        int status;
    };
    // The two requests with a body announce it but never send it. The 413 has to come from the
    // head alone, as a server that waited for 400,000,000 bytes or for a first chunk would have
    // nothing to answer.
    const Case cases[] = {
        {"POST", "POST /a.bin HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 405},
        {"PUT", "PUT /a.bin HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 405},
        {"DELETE", "DELETE /a.bin HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 405},
        {"OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 405},
        {"a body announced", "GET /a.bin HTTP/1.1\r\nHost: h\r\nContent-Length: 400000000\r\n\r\n",
         413},
        {"a chunked body", "GET /a.bin HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
         413},
        {"a long request line", "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
         414},
        {"a long header",
         "GET /a.bin HTTP/1.1\r\nHost: h\r\nX: " + std::string(100000, 'x') + "\r\n\r\n", 431},
        {"100,000 headers", flood, 431},
        {"1,000 empty headers", manySmall, 431},
    };
    for (const auto& c : cases) {
        const TAnswer answer = Exchange(server.Port(), c.request);
        EXPECT_EQ(answer.Status, c.status) << c.name;
    }
    // Sent after all the refusals, to show that none of them used up a serving thread or stopped
    // the server.
    const TAnswer after =
        Exchange(server.Port(), "GET /a.bin HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(after.Status, 200);
    EXPECT_EQ(after.Body, "12345");
}

// Headers that arrive a byte at a time never complete a request: the
// connection is closed once its time for them is up, however steady the
// trickle.
TEST(ServeTest, ClosesAConnectionThatTricklesItsHeaders) {
    namespace sk = test::socket;
    test::TempDir dir;
    test::WriteFile(dir.Path() / "a.bin", "12345");
    TServeOptions options;
    options.Directory = dir.Str();
    options.HeaderSeconds = 1;
    TLaunchServer server(options, [](const std::string& Document) { return Document; });
    server.Start();

    // Closes the socket on every way out of the test. It is declared after the server, so the
    // connection is gone before the server is destroyed.
    struct Closer {
        sk::THandle handle;
        ~Closer() { sk::Close(handle); }
    } connection{sk::ConnectLoopback(server.Port())};
    // Limits each blocking read to 60 seconds, so that a server which neither answers nor closes
    // cannot hang the test. The whole trickle takes about 26 seconds, so a wrong 200 would still
    // arrive within this limit.
    const timeval limit{60, 0};
    setsockopt(static_cast<int>(connection.handle), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Far longer in all than the time allowed, each byte well within it.
    const std::string request =
        "GET /a.bin HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(200, 'x') +
        "\r\nConnection: close\r\n\r\n";
    std::string received;
    {
        // Sends from a thread of its own, because the server may close at any moment and the test
        // has to be reading by then. The thread's destructor at the end of the block asks it to
        // stop and joins it, so the request and the handle outlive it.
        std::jthread sender([&](std::stop_token Stop) {
            std::mutex lock;
            std::condition_variable_any never;
            std::unique_lock guard(lock);
            for (char c : request) {
                // A failed send means that the server has closed the connection, which is the
                // expected end; the rest of the request is then pointless.
                if (!sk::SendAll(connection.handle, &c, 1)) {
                    return;
                }
                // A sleep that can be cut short: the predicate is never true, so the wait ends
                // after 100 ms or as soon as a stop is requested. At 261 bytes the full request
                // would take about 26 seconds against the 1 second allowed.
                never.wait_for(guard, Stop, std::chrono::milliseconds(100), [] { return false; });
                if (Stop.stop_requested()) {
                    return;
                }
            }
        });
        char buffer[4096];
        while (const std::size_t got = sk::Receive(connection.handle, buffer, sizeof buffer)) {
            received.append(buffer, got);
        }
    }
    // An error answer or none at all is accepted, as the rule is only that the request never
    // completes. A 200 would mean that each new byte had extended the time.
    EXPECT_FALSE(received.starts_with("HTTP/1.1 200")) << received;
}

// A release swapped in by moving a link is served from the next request on.
TEST(ServeTest, ServesTheDirectoryItsPathNamesNow) {
    test::TempDir root;
    test::WriteFile(root.Path() / "v1" / "a.bin", "one");
    test::WriteFile(root.Path() / "v2" / "a.bin", "two");
    // The target is relative, so it is resolved from the directory that holds the link, just as in
    // the swap below.
    fs::create_symlink("v1", root.Path() / "current");
    TServeOptions options;
    options.Directory = (root.Path() / "current").string();
    TLaunchServer server(options, [](const std::string& Document) { return Document; });
    server.Start();
    const std::string request = "GET /a.bin HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(Exchange(server.Port(), request).Body, "one");
    // The new link is made under another name and then renamed over the old one. The rename
    // replaces it in one step, so there is no moment at which "current" is missing, as there would
    // be with a delete followed by a create.
    fs::create_symlink("v2", root.Path() / "next");
    fs::rename(root.Path() / "next", root.Path() / "current");
    // The same server object answers, without a restart. Resolving the directory once at the start
    // and keeping the result would still give "one" here.
    EXPECT_EQ(Exchange(server.Port(), request).Body, "two");
}

// A kept-alive connection is closed after its last allowed request, with
// that answer; requests sent after it are never read.
TEST(ServeTest, EndsAConnectionAfterItsLastRequest) {
    test::TempDir dir;
    test::WriteFile(dir.Path() / "a.bin", "12345");
    TServeOptions options;
    options.Directory = dir.Str();
    options.MaxRequestsPerConnection = 2;
    TLaunchServer server(options, [](const std::string& Document) { return Document; });
    server.Start();

    // Three requests go out at once against a limit of two, so the third is already waiting when
    // the server ends the connection. None of them asks for it to be closed.
    std::string requests;
    for (int i = 0; i < 3; ++i) {
        requests += "GET /a.bin HTTP/1.1\r\nHost: h\r\n\r\n";
    }
    const TAnswer answer = Exchange(server.Port(), requests);
    std::size_t answers = 0;
    for (std::size_t at = answer.Raw.find("HTTP/1.1 200"); at != std::string::npos;
         at = answer.Raw.find("HTTP/1.1 200", at + 1)) {
        ++answers;
    }
    EXPECT_EQ(answers, 2u) << answer.Raw;
    // Since no request asked for it, this header can only come from the limit. It tells the client
    // to send its further requests on a new connection.
    EXPECT_NE(answer.Raw.find("Connection: close"), std::string::npos) << answer.Raw;
}

// A template whose comment names the root element gets the nonce in its real
// root, as the launcher reads it; a template with two roots is not answered.
TEST(ServeTest, PutsTheNonceIntoTheRootTheLauncherReads) {
    test::TempDir dir;
    test::WriteFile(dir.Path() / "app.qeva.xml",
                    "<?xml version=\"1.0\"?>\n<!-- <qeva-launch-descriptor app=\"x\"> -->\n"
                    "<qeva-launch-descriptor app=\"demo\"><file name=\"a\"/>"
                    "</qeva-launch-descriptor>\n");
    // The second root is nested one level down inside another element, so looking only at the
    // root's direct children would not find it.
    test::WriteFile(dir.Path() / "two.qeva.xml",
                    "<qeva-launch-descriptor app=\"demo\"><x><qeva-launch-descriptor app=\"y\"/>"
                    "</x></qeva-launch-descriptor>");
    TServeOptions options;
    options.Directory = dir.Str();
    TLaunchServer server(options, [](const std::string& Document) { return Document; });
    server.Start();

    const TAnswer answer = Exchange(server.Port(),
                                    "GET /app.qeva.xml HTTP/1.1\r\nHost: h\r\n"
                                    "Qeva-Nonce: 0123abcdef\r\n"
                                    "Connection: close\r\n\r\n");
    ASSERT_EQ(answer.Status, 200);
    std::vector<std::string> nonces;
    // The nonces of all elements with the root's name are collected, not just the first. The
    // comparison with a list of one then fails on a missing nonce, on a second one and on a wrong
    // value alike.
    ForEachStartTag(answer.Body, [&](std::string_view Name, const TAttributeList& Attributes) {
        if (Name == "qeva-launch-descriptor") {
            for (const auto& [name, value] : Attributes) {
                if (name == "nonce") {
                    nonces.emplace_back(value);
                }
            }
        }
    });
    EXPECT_EQ(nonces, std::vector<std::string>{"0123abcdef"}) << answer.Body;
    // The comment has to come through unchanged, which shows that the nonce was not put into the
    // markup that merely looks like a root.
    EXPECT_NE(answer.Body.find("<!-- <qeva-launch-descriptor app=\"x\"> -->"), std::string::npos);

    const TAnswer two = Exchange(server.Port(),
                                 "GET /two.qeva.xml HTTP/1.1\r\nHost: h\r\n"
                                 "Qeva-Nonce: 0123abcdef\r\n"
                                 "Connection: close\r\n\r\n");
    // The request itself is in order and the fault lies in the template, so the answer is a server
    // error and not a 400.
    EXPECT_EQ(two.Status, 500);
}

// Runs the launcher's own descriptor code against the server, so that signing and checking are
// tested together. Here the signer is the test one, not the pass-through used in most of the other
// tests.
TEST(ServeTest, SignsEachRequestAndServesStaticFiles) {
    test::TempDir dir;
    test::WriteFile(dir.Path() / "app.qeva.xml",
                    "<qeva-launch-descriptor app=\"demo\" destination=\"" + dir.Str() +
                        "\">\n<file name=\"lib/a.bin\" size=\"5\"/>\n</qeva-launch-descriptor>\n");
    test::WriteFile(dir.Path() / "lib" / "a.bin", "12345");
    TServeOptions options;
    options.Directory = dir.Str();
    TLaunchServer server(
        options, [](const std::string& Document) { return test::SignDocumentForTests(Document); });
    server.Start();
    const std::string link =
        "qeva-launcher://127.0.0.1:" + std::to_string(server.Port()) + "/app.qeva.xml";

    // Events and log text left by earlier tests are cleared first, so that they do not mix with
    // what the descriptor does here.
    test::DrainQueue();
    Log.TakeText();
    // Two rounds with a fresh descriptor each show that the template on disk is not used up or
    // changed by the first answer.
    for (int round = 0; round < 2; ++round) {
        std::optional<int> result;
        TDescriptor descriptor;
        descriptor.Source = link;
        // The callback writes to a local variable by reference. That variable is declared before
        // the descriptor, so it is still there while the descriptor is destroyed.
        descriptor.OnDone = [&result](TDescriptor&, int AResult) { result = AResult; };
        descriptor.Start();
        ASSERT_TRUE(test::PumpUntil([&] { return result.has_value(); }));
        EXPECT_EQ(result, 0);
        EXPECT_EQ(descriptor.App, "demo");
        // The length shows that the nonce in the parsed descriptor is a full one of 16 characters;
        // the templates in these tests hold none themselves.
        EXPECT_EQ(descriptor.Nonce.size(), 16u);
    }

    HttpClient client;
    EXPECT_EQ(client.Get(server.BaseUrl() + "/lib/a.bin"), "12345");
    EXPECT_THROW(client.Get(server.BaseUrl() + "/lib/missing.bin"), EHttpClient);
    // A quote in the nonce would end the attribute it is written into and let the request add
    // markup to a signed document. The header stays with the client, so the plain file requests
    // come before it.
    client.AddHeader("Qeva-Nonce", "abc\"def");
    EXPECT_THROW(client.Get(server.BaseUrl() + "/app.qeva.xml"), EHttpClient);
}

TEST(ServeTest, AnswersHeadAndGetWithTheLengthAndLogsOneLinePerRequest) {
    test::TempDir dir;
    test::WriteFile(dir.Path() / "a.bin", std::string(70000, 'x'));
    // The log function runs on the server's threads, so the lines need a lock. Both are declared
    // before the server and so outlive it.
    std::mutex lock;
    std::vector<std::string> lines;
    TServeOptions options;
    options.Directory = dir.Str();
    options.RequestLog = [&](const std::string& Line) {
        const std::lock_guard guard(lock);
        lines.push_back(Line);
    };
    // Held by pointer so that the test can end the server before it reads the log, and not only at
    // the end of the scope.
    auto server = std::make_unique<TLaunchServer>(
        options, [](const std::string& Document) { return Document; });
    server->Start();

    httplib::Client client("127.0.0.1", server->Port());
    const auto head = client.Head("/a.bin");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // HEAD has to announce the length that GET would send, 70000, while its own body stays empty.
    EXPECT_EQ(head->get_header_value("Content-Length"), "70000");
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
    // Sorting gives a fixed order whichever thread wrote first: "GET /a.bin" comes before "GET
    // /none", and both come before "HEAD".
    std::sort(lines.begin(), lines.end());
    EXPECT_TRUE(lines[0].starts_with("GET /a.bin 200 70000 bytes ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("GET /none 404 ")) << lines[1];
    // The log counts the body bytes sent, not the length announced, so HEAD shows 0 bytes although
    // its Content-Length was 70000.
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
    test::WriteFile(dir.Path() / "app.qeva.xml", "<qeva-launch-descriptor app=\"demo\"/>");
    std::mutex lock;
    std::condition_variable changed;
    int signing = 0;
    TServeOptions options;
    options.Directory = dir.Str();
    options.Threads = 2;
    // Waiting releases the lock, so the other signing can enter and raise the count. The first
    // sees 1 and waits; the second makes it 2, wakes the first and passes at once.
    TLaunchServer server(options, [&](const std::string& Document) {
        std::unique_lock guard(lock);
        ++signing;
        changed.notify_all();
        // If signings ran one after the other, the first would throw after 20 seconds, and the
        // second would then find the count at 2 and pass. That is why the test asks for both
        // statuses to be 200.
        if (!changed.wait_for(guard, std::chrono::seconds(20), [&] { return signing >= 2; })) {
            throw std::runtime_error("signed alone");
        }
        return Document;
    });
    server.Start();
    // Sized before the threads start and never resized, as each thread keeps a reference to its
    // own element. The block below joins them all before the statuses are read.
    std::vector<int> statuses(2, 0);
    {
        std::vector<std::jthread> clients;
        for (int& status : statuses) {
            clients.emplace_back([&server, &status] {
                httplib::Client client("127.0.0.1", server.Port());
                // Longer than the 20 seconds a signing may wait, so a failure shows up as the
                // server's status and not as a client that gave up.
                client.set_read_timeout(60);
                const auto answer = client.Get("/app.qeva.xml", {{"Qeva-Nonce", "00ff"}});
                status = answer ? answer->status : -1;
            });
        }
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
}

// A proxy on the same machine speaks for every client, so loopback
// addresses are never capped; any other address is, however it is written.
TEST(ServeTest, CapsTheConnectionsOfOneAddressButNotLoopback) {
    // The watch is tested directly, without a server, because connections from other addresses
    // cannot be made from one machine.
    TConnectionWatch::TOptions options;
    options.MaxPerAddress = 2;
    TConnectionWatch watch(options);
    auto v4 = [](const char* Text) {
        sockaddr_storage address{};
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, Text, &in->sin_addr);
        return address;
    };
    auto v6 = [](const char* Text) {
        sockaddr_storage address{};
        auto* in = reinterpret_cast<sockaddr_in6*>(&address);
        in->sin6_family = AF_INET6;
        inet_pton(AF_INET6, Text, &in->sin6_addr);
        return address;
    };
    struct Case {
        sockaddr_storage address;
        socklen_t length;
        bool capped;
    };
    const Case cases[] = {
        {v4("127.0.0.1"), sizeof(sockaddr_in), false},
        {v4("127.1.2.3"), sizeof(sockaddr_in), false},
        {v6("::1"), sizeof(sockaddr_in6), false},
        {v6("::ffff:127.0.0.1"), sizeof(sockaddr_in6), false},
        {v4("10.0.0.1"), sizeof(sockaddr_in), true},
        {v6("2001:db8::1"), sizeof(sockaddr_in6), true},
    };
    for (const auto& c : cases) {
        const auto* address = reinterpret_cast<const sockaddr*>(&c.address);
        std::vector<TConnectionWatch::TConnection*> open;
        // Fills the address up to its cap of 2. The -1 stands where a socket would be, as only the
        // address matters for the count.
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(watch.MayAccept(address, c.length)) << i;
            open.push_back(watch.Opened(-1, address, c.length));
        }
        // A third connection is refused only for a capped address. Closing one of the two has to
        // free its place at once, and closing the rest leaves nothing open for the next case.
        EXPECT_EQ(watch.MayAccept(address, c.length), !c.capped);
        watch.Closed(open.back());
        open.pop_back();
        EXPECT_TRUE(watch.MayAccept(address, c.length));
        watch.Closed(open.back());
    }
    // The same address mapped into IPv6 counts as the IPv4 one.
    const auto plain = v4("10.0.0.2");
    const auto mapped = v6("::ffff:10.0.0.2");
    auto* first = watch.Opened(-1, reinterpret_cast<const sockaddr*>(&plain), sizeof(sockaddr_in));
    auto* second =
        watch.Opened(-1, reinterpret_cast<const sockaddr*>(&mapped), sizeof(sockaddr_in6));
    // One plain and one mapped connection together reach the cap of 2. Counted apart they would be
    // 1 each, and a client could double its share by using both forms.
    EXPECT_FALSE(watch.MayAccept(reinterpret_cast<const sockaddr*>(&plain), sizeof(sockaddr_in)));
    watch.Closed(first);
    watch.Closed(second);
}

TEST(ServeTest, ServesOverHttps) {
    const std::string tlsDir = QEVA_TEST_TLS_DIR;
    // The certificates are not there in every setup, so their absence skips the test instead of
    // failing it.
    if (!fs::exists(tlsDir + "/server.pem") || !fs::exists(tlsDir + "/server.key")) {
        GTEST_SKIP() << "no test certificates in " << tlsDir;
    }
    test::TempDir dir;
    test::WriteFile(dir.Path() / "app.qeva.xml", "<qeva-launch-descriptor app=\"demo\"/>");
    test::WriteFile(dir.Path() / "lib" / "a.bin", "12345");
    TServeOptions options;
    options.Directory = dir.Str();
    options.TlsCertificate = tlsDir + "/server.pem";
    options.TlsKey = tlsDir + "/server.key";
    TLaunchServer server(options, [](const std::string& Document) { return Document; });
    server.Start();
    ASSERT_TRUE(server.BaseUrl().starts_with("https://"));

    const std::string base = "https://localhost:" + std::to_string(server.Port());
    HttpClient client;
    // The test certificate is checked against this authority, which the system's own list would
    // not be expected to hold.
    client.SetCaFile(tlsDir + "/ca.pem");
    EXPECT_EQ(client.Get(base + "/lib/a.bin"), "12345");
    client.AddHeader("Qeva-Nonce", "00ff");
    // The signer returns its input unchanged, so the answer is exactly the template with the nonce
    // added, and any change made on the way through TLS or signing would show.
    EXPECT_EQ(client.Get(base + "/app.qeva.xml"),
              "<qeva-launch-descriptor app=\"demo\" nonce=\"00ff\"/>");

    // An unreadable key has to fail in the constructor, before Start, so that a server set up for
    // HTTPS never begins to listen without it.
    options.TlsKey = tlsDir + "/missing.key";
    EXPECT_THROW(TLaunchServer(options, [](const std::string& Document) { return Document; }),
                 std::runtime_error);
}

}  // namespace
}  // namespace qeva
