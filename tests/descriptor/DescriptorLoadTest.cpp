#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "core/Logger.h"
#include "descriptor/CanonicalContent.h"
#include "descriptor/Descriptor.h"
#include "descriptor/KeyFingerprint.h"
#include "descriptor/Signature.h"
#include "support/TestEnvironment.h"
#include "support/TestHttpServer.h"
#include "support/TestSigning.h"
#include "support/TestSupport.h"
#include "util/Locations.h"
#include "util/Paths.h"
#include "util/Platform.h"
#include "util/Text.h"
#include "util/UrlType.h"

namespace qeva {
namespace {

using test::TestHttpServer;
using test::TRecordedRequest;
using test::TScriptedResponse;

const std::string kMismatch = "The Qeva digital signature does not match.";

// The line after a mismatch, naming the keys the launcher trusts.
std::string TrustedKeysLine(std::span<const TPublicKeyText> Keys) {
    return "Trusted keys (SHA-256 fingerprints): " + TrustedKeyList(Keys) + ".";
}

// A descriptor document: the root with the given attributes, then Body.
std::string Doc(const std::string& RootAttributes, const std::string& Body = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<qeva-launch-descriptor " + RootAttributes +
           ">\n" + Body + "</qeva-launch-descriptor>\n";
}

std::string WithNonce(const std::string& RootAttributes, const std::string& Nonce) {
    return RootAttributes + " nonce=\"" + Nonce + "\"";
}

// Answers like the launch server: the template with the request's nonce,
// signed for this request.
TestHttpServer::THandler Echoing(std::string RootAttributes, std::string Body = "") {
    return [RootAttributes, Body](const TRecordedRequest& Request) {
        return TScriptedResponse::Ok(test::SignDocumentForTests(
            Doc(WithNonce(RootAttributes, Request.Header("Qeva-Nonce")), Body)));
    };
}

// The launch link for a path of the server.
std::string Link(const TestHttpServer& Server, const std::string& Path) {
    return "qeva-launcher://127.0.0.1:" + std::to_string(Server.Port()) + Path;
}

std::string LowerCase(std::string Text) {
    for (char& c : Text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return Text;
}

// The nonce as a server that lower-cases it echoes it. A nonce of digits
// alone has no case to lose: its first digit then becomes the letter "a",
// so that the echo differs only in case-like ways whatever was drawn.
std::string LowerCasedEcho(const std::string& Nonce) {
    std::string echo = LowerCase(Nonce);
    if (echo == Nonce && !echo.empty()) {
        echo[0] = 'a';
    }
    return echo;
}

class DescriptorLoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::DrainQueue();
        Log.TakeText();
    }

    // Loads from Source; the result, or nothing when none came.
    std::optional<int> Load(TDescriptor& Descriptor, const std::string& Source) {
        std::optional<int> result;
        // What a load keeps goes to a scratch directory, never the user's.
        if (Descriptor.RecordDir == DefaultOfflineRecordDir()) {
            Descriptor.RecordDir = Records_.Str();
        }
        Descriptor.Source = Source;
        Descriptor.OnDone = [&result](TDescriptor&, int AResult) { result = AResult; };
        Descriptor.Start();
        EXPECT_TRUE(test::PumpUntil([&] { return result.has_value(); })) << Source;
        return result;
    }

    std::vector<std::string> Lines() const { return Log.Lines(); }

    std::string Destination() const { return ToNativeSeparators(Dir_.Str()); }

    test::TempDir Dir_;
    test::TempDir Records_;
};

// With a proxy in the environment the request goes to it (here a proxy that
// answers for the server) with its credentials, and one line names it
// without them, also when the password holds a raw "/".
TEST_F(DescriptorLoadTest, RequestGoesThroughTheProxyOfTheEnvironment) {
    TestHttpServer origin;
    TestHttpServer proxy;
    const std::string target = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/app.xml";
    proxy.On(target, Echoing("app=\"demo\" destination=\"" + Dir_.Str() + "\""));
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
    test::ScopedEnvironment viaProxy(
        "http_proxy", "http://alice:S3/CRET@127.0.0.1:" + std::to_string(proxy.Port()));
    test::ScopedEnvironment noBypass("no_proxy", "");
    test::ScopedEnvironment noBypassUpper("NO_PROXY", "");
    TDescriptor descriptor;

    EXPECT_EQ(Load(descriptor, Link(origin, "/app.xml")), 0);

    EXPECT_TRUE(origin.Requests().empty());
    const auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Target, target);
    EXPECT_FALSE(requests[0].Header("Qeva-Nonce").empty());
    // "alice:S3/CRET"
    EXPECT_EQ(requests[0].Header("Proxy-Authorization"), "Basic YWxpY2U6UzMvQ1JFVA==");
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "Loading Descriptor: " + Link(origin, "/app.xml"),
                           "Proxy: " + proxyUrl,
                           "Descriptor is loaded and the signature is verified.",
                           "Destination: " + Destination(),
                       }));
}

// A proxy setting that libcurl refuses fails the load; neither the line that
// says why nor any other holds the proxy's user name or password.
TEST_F(DescriptorLoadTest, NoLineHoldsTheProxysCredentials) {
    TestHttpServer origin;
    test::ScopedEnvironment noBypass("no_proxy", "");
    test::ScopedEnvironment noBypassUpper("NO_PROXY", "");
    for (const char* setting :
         {"http://alice:S3CRET@127.0.0.1:notaport", "http://alice:S3/CRET@127.0.0.1:notaport",
          "htp://alice:S3CRET@127.0.0.1:9", "http://alice:S3CRET@[::1"}) {
        SCOPED_TRACE(setting);
        Log.TakeText();
        test::ScopedEnvironment viaProxy("http_proxy", setting);
        TDescriptor descriptor;
        EXPECT_EQ(Load(descriptor, Link(origin, "/app.xml")), 1);
        ASSERT_FALSE(Lines().empty());
        EXPECT_EQ(Lines().back().rfind("FATAL: EHttpClient - ", 0), 0u) << Lines().back();
        for (const std::string& line : Lines()) {
            EXPECT_EQ(line.find("alice"), std::string::npos) << line;
            EXPECT_EQ(line.find("S3"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(origin.Requests().empty());
}

TEST_F(DescriptorLoadTest, RequestCarriesTheThreeHeadersAndAFreshNonce) {
    TestHttpServer server;
    server.On("/app.xml", Echoing("app=\"demo\" destination=\"" + Dir_.Str() + "\""));
    TDescriptor descriptor;

    EXPECT_EQ(Load(descriptor, Link(server, "/app.xml")), 0);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "GET");
    EXPECT_EQ(requests[0].Version, "HTTP/1.1");
    std::vector<std::string> own;
    for (const auto& [name, value] : requests[0].Headers) {
        if (name.rfind("Qeva-", 0) == 0) {
            own.push_back(name);
        }
    }
    EXPECT_EQ(own, (std::vector<std::string>{"Qeva-Launcher", "Qeva-Platform", "Qeva-Nonce"}));
    EXPECT_EQ(requests[0].Header("Qeva-Launcher"), GetLauncherVersion());
    EXPECT_EQ(requests[0].Header("Qeva-Platform"), GetPlatform());
    const std::string nonce = requests[0].Header("Qeva-Nonce");
    ASSERT_EQ(nonce.size(), 16u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789ABCDEF"), std::string::npos) << nonce;
    EXPECT_LE(nonce[0], '7');

    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "Loading Descriptor: " + Link(server, "/app.xml"),
                           "Descriptor is loaded and the signature is verified.",
                           "Destination: " + Destination(),
                       }));
    EXPECT_EQ(descriptor.App, "demo");
    EXPECT_FALSE(descriptor.Optimistic);
}

TEST_F(DescriptorLoadTest, EachFailedCheckLogsItsLineAndFails) {
    TestHttpServer server;
    const std::string root = "app=\"demo\"";
    server.On("/moved", TScriptedResponse::WithStatus(301, {{"Location", "/ok"}}));
    server.On("/missing", TScriptedResponse::WithStatus(404));
    server.On("/error", TScriptedResponse::WithStatus(500));
    server.On("/close", TScriptedResponse::Close());
    server.On("/malformed", TScriptedResponse::Ok("<qeva-launch-descriptor app=\"x\""));
    server.On("/badsize", TScriptedResponse::Ok(Doc(root, "<file name=\"a\" size=\"12x\"/>\n")));
    server.On("/unsigned", [&root](const TRecordedRequest& Request) {
        return TScriptedResponse::Ok(Doc(WithNonce(root, Request.Header("Qeva-Nonce"))));
    });
    server.On("/tampered", [&root](const TRecordedRequest& Request) {
        std::string signedDoc = test::SignDocumentForTests(
            Doc(WithNonce(root, Request.Header("Qeva-Nonce")), "<file name=\"a\" size=\"1\"/>"));
        signedDoc.replace(signedDoc.find("size=\"1\""), 8, "size=\"2\"");
        return TScriptedResponse::Ok(signedDoc);
    });
    server.On("/lowernonce", [&root](const TRecordedRequest& Request) {
        return TScriptedResponse::Ok(test::SignDocumentForTests(
            Doc(WithNonce(root, LowerCasedEcho(Request.Header("Qeva-Nonce"))))));
    });
    server.On("/newer", Echoing("version=\"1.2\""));

    struct Case {
        const char* path;
        std::string line;  // "{url}" and "{nonce}" are filled in
        bool prefixOnly;
    };
    const Case cases[] = {
        {"/moved", "FATAL: EHttpClient - Unexpected response status code: 301", false},
        {"/missing", "FATAL: EHttpClient - Unexpected response status code: 404", false},
        {"/error", "FATAL: EHttpClient - Unexpected response status code: 500", false},
        {"/close", "FATAL: The Server is not responding: {url}", false},
        {"/malformed", "FATAL: EXmlError - ", true},
        {"/badsize", "FATAL: EConvertError - \"12x\" is an invalid integer", false},
        {"/unsigned", "The Qeva digital signature does not match.", false},
        {"/tampered", "The Qeva digital signature does not match.", false},
        {"/lowernonce", "The Nonce does not much: {lower} != {nonce}", false},
        {"/newer", "FATAL: Please update Qeva Launcher with a new version. Required v1.2 or later.",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Log.TakeText();
        const std::size_t before = server.Requests().size();
        TDescriptor descriptor;
        EXPECT_EQ(Load(descriptor, Link(server, c.path)), 1);

        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), before + 1);
        const std::string nonce = requests.back().Header("Qeva-Nonce");
        std::string expected = c.line;
        expected = ReplaceAllText(expected, "{url}", MapUrl(Link(server, c.path)));
        expected = ReplaceAllText(expected, "{lower}", LowerCasedEcho(nonce));
        expected = ReplaceAllText(expected, "{nonce}", nonce);
        const auto lines = Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "Loading Descriptor: " + Link(server, c.path));
        if (c.prefixOnly) {
            EXPECT_EQ(lines.back().rfind(expected, 0), 0u) << lines.back();
        } else if (expected == kMismatch) {
            // The mismatch is followed by the keys this launcher trusts.
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines[lines.size() - 2], expected);
            EXPECT_EQ(lines.back(), TrustedKeysLine(BuiltInPublicKeys()));
        } else {
            EXPECT_EQ(lines.back(), expected);
        }
    }
}

TEST_F(DescriptorLoadTest, RequiredVersionAtOrBelowTheLauncherPasses) {
    TestHttpServer server;
    const std::string own = GetLauncherVersion();
    const std::string older = "0.9";
    const std::string prefix = own.substr(0, own.find('.', own.find('.') + 1));
    for (const std::string& version : {own, prefix, older}) {
        server.On("/app.xml", Echoing("version=\"" + version + "\""));
        TDescriptor descriptor;
        EXPECT_EQ(Load(descriptor, Link(server, "/app.xml")), 0) << version;
    }
}

TEST_F(DescriptorLoadTest, LocalDocumentsAndTheirOrigin) {
    TestHttpServer server;
    server.On("/origin.xml", Echoing("app=\"from-origin\"", "<file name=\"o\" size=\"1\"/>\n"));
    const std::string origin = Link(server, "/origin.xml");
    const std::string unsignedLocal = "app=\"local\" origin=\"" + origin + "\"";

    const std::string pointer = Dir_.Str() + "pointer.xml";
    test::WriteFile(std::filesystem::u8path(pointer),
                    Doc(unsignedLocal,
                        "<file name=\"l\" size=\"5\"/>\n<launch path=\"local.exe\"/>\n"
                        "<arg value=\"x\"/>\n"));
    TDescriptor descriptor;
    EXPECT_EQ(Load(descriptor, pointer), 0);
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "Loading Descriptor: " + pointer,
                           "Loading Descriptor: " + origin,
                           "Descriptor is loaded and the signature is verified.",
                           "Destination: " + ToNativeSeparators(GetCacheDir()),
                       }));
    // Nothing of the local document survives into the one from the origin.
    EXPECT_EQ(descriptor.App, "from-origin");
    ASSERT_EQ(descriptor.FileCount(), 1);
    EXPECT_EQ(descriptor.GetFileEntry(0).Name, "o");
    EXPECT_EQ(descriptor.TotalSize, 1);
    EXPECT_EQ(descriptor.LaunchPath, "");
    EXPECT_TRUE(descriptor.LaunchArgs.empty());
    EXPECT_EQ(descriptor.Source, origin);
}

// An origin document without a root element sets no root value: the local
// document's nonce and optimistic flag must not stand in for them.
TEST_F(DescriptorLoadTest, OriginDocumentWithoutRootKeepsNoRootValue) {
    TestHttpServer server;
    server.On("/origin.xml", TScriptedResponse::Ok(test::SignDocumentForTests(
                                 "<files><file name=\"o\" size=\"1\"/></files>\n")));
    const std::string origin = Link(server, "/origin.xml");
    const std::string root = "origin=\"" + origin + "\" destination=\"" + Dir_.Str() + "\"";
    const std::string cases[] = {
        root + " nonce=\"0123456789ABCDEF\"",
        root + " optimistic=\"true\"",
    };
    for (const auto& attributes : cases) {
        SCOPED_TRACE(attributes);
        Log.TakeText();
        const std::string pointer = Dir_.Str() + "pointer.xml";
        test::WriteFile(std::filesystem::u8path(pointer), Doc(attributes));
        TDescriptor descriptor;
        EXPECT_EQ(Load(descriptor, pointer), 0);
        EXPECT_EQ(Lines(), (std::vector<std::string>{
                               "Loading Descriptor: " + pointer,
                               "Loading Descriptor: " + origin,
                               "Descriptor is loaded and the signature is verified.",
                               "Destination: ",
                           }));
        EXPECT_EQ(descriptor.Nonce, "");
        EXPECT_FALSE(descriptor.Optimistic);
        ASSERT_EQ(descriptor.FileCount(), 1);
        EXPECT_EQ(descriptor.TotalSize, 1);
    }
}

TEST_F(DescriptorLoadTest, LocalDocumentFailures) {
    TestHttpServer server;
    server.On("/origin.xml", Echoing("app=\"from-origin\""));
    const std::string origin = Link(server, "/origin.xml");
    const std::string second = Dir_.Str() + "second.xml";
    test::WriteFile(std::filesystem::u8path(second), Doc("origin=\"" + Dir_.Str() + "third.xml\""));

    struct Case {
        const char* name;
        std::string document;  // empty: no file is written
        std::string line;
    };
    const Case cases[] = {
        {"newer.xml", Doc("version=\"99\" origin=\"" + origin + "\""),
         "FATAL: Please update Qeva Launcher with a new version. Required v99 or later."},
        {"package.xml", Doc("origin=\"" + Dir_.Str() + "demo.QEVA-PACKAGE\""),
         "FATAL: Exception - Unexpected URL Type: utPackage"},
        {"nonce.xml", test::SignDocumentForTests(Doc("nonce=\"0123456789ABCDEF\"")),
         "The Nonce does not much: 0123456789ABCDEF != "},
        {"chain.xml", Doc("origin=\"" + second + "\""),
         "FATAL: The origin's descriptor names another origin: " + Dir_.Str() + "third.xml"},
        {"absent.xml", "",
         "FATAL: EInOutError - Unable to open the file \"" + Dir_.Str() + "absent.xml\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Log.TakeText();
        const std::string path = Dir_.Str() + c.name;
        if (!c.document.empty()) {
            test::WriteFile(std::filesystem::u8path(path), c.document);
        }
        TDescriptor descriptor;
        EXPECT_EQ(Load(descriptor, path), 1);
        const auto lines = Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind(c.line, 0), 0u) << lines.back();
    }
    // The version check came before the origin: the server saw no request.
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(DescriptorLoadTest, OptimisticOnlyWhenEveryFileHasItsSize) {
    test::WriteFile(Dir_.Path() / "bin" / "a.txt", "abc");
    test::WriteFile(Dir_.Path() / "b.txt", "1234");
    const std::string root = "optimistic=\"true\" destination=\"" + Dir_.Str() + "\"";
    const std::string optimisticLine = "All files found and sizes verified. Run optimistically.";

    struct Case {
        const char* name;
        std::string files;
        bool optimistic;
    };
    const Case cases[] = {
        {"all present", "<file name=\"bin/a.txt\" size=\"3\"/><file name=\"b.txt\" size=\"4\"/>",
         true},
        {"no files", "", true},
        {"one byte more", "<file name=\"bin/a.txt\" size=\"3\"/><file name=\"b.txt\" size=\"3\"/>",
         false},
        {"missing", "<file name=\"c.txt\" size=\"0\"/><file name=\"b.txt\" size=\"4\"/>", false},
    };
    TestHttpServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Log.TakeText();
        server.On("/app.xml", Echoing(root, c.files));
        TDescriptor descriptor;
        EXPECT_EQ(Load(descriptor, Link(server, "/app.xml")), 0);
        EXPECT_EQ(descriptor.Optimistic, c.optimistic);
        EXPECT_EQ(Lines().back() == optimisticLine, c.optimistic);
    }
}

// Names that the file system takes for one file, written alike or not, would
// be fetched into one partial file by two downloaders, so that the run fails
// or not by timing: the load fails once, naming both.
TEST_F(DescriptorLoadTest, NamesOfOneFileOnThisFileSystemFailTheLoad) {
    const std::string root = "destination=\"" + Dir_.Str() + "\"";
    const bool windows = platform::NamesIgnoreCase();
    struct Case {
        const char* first;
        const char* second;
        bool collide;
    };
    const Case cases[] = {
        {"lib//a.txt", "/lib/a.txt", true},
        {"a.txt", "A.TXT", windows},
        {"lib/a.txt", "LIB/a.txt", windows},
        {"a.txt.", "a.txt", windows},
        {"\xC3\xA9.txt", "\xC3\x89.txt", windows},
        // One name twice: one partial file for two downloaders.
        {"a.txt", "a.txt", true},
        {"lib/a.txt", "lib/a.txt", true},
        {"a.txt", "b.txt", false},
    };
    TestHttpServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " | " + c.second);
        Log.TakeText();
        server.On("/app.xml", Echoing(root, std::string("<file name=\"") + c.first +
                                                "\" size=\"1\"/><file name=\"x\" size=\"1\"/>"
                                                "<file name=\"" +
                                                c.second + "\" size=\"1\"/>"));
        TDescriptor descriptor;
        EXPECT_EQ(Load(descriptor, Link(server, "/app.xml")), c.collide ? 1 : 0);
        const std::string line =
            std::string_view(c.first) == c.second
                ? "FATAL: Refused file name: \"" + ToNativeSeparators(c.second) +
                      "\" is listed twice."
                : "FATAL: Refused file name: \"" + ToNativeSeparators(c.second) +
                      "\" is the same file as \"" + ToNativeSeparators(c.first) + "\" here.";
        EXPECT_EQ(Lines().back() == line, c.collide) << Lines().back();
    }
}

// A document past the bound fails as soon as the bound is passed: by the
// length the server announces, by the bytes it sends, or by a file's size.
TEST_F(DescriptorLoadTest, DocumentsPastTheBoundFail) {
    TestHttpServer server;
    server.On("/flood", TScriptedResponse::Flood(kMaxDescriptorSize, false));
    server.On("/flood-chunked", TScriptedResponse::Flood(kMaxDescriptorSize, true));
    server.On("/large", TScriptedResponse::Ok(std::string(5000, 'x')));
    // The real bound: a length just past it, with no body behind it.
    TScriptedResponse huge;
    huge.Raw =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxDescriptorSize + 1) + "\r\n\r\n";
    server.On("/huge", huge);
    const std::string largeFile = Dir_.Str() + "large.xml";
    test::WriteFile(std::filesystem::u8path(largeFile), std::string(5000, 'x'));
    const std::string hugeFile = Dir_.Str() + "huge.xml";
    test::WriteFile(std::filesystem::u8path(hugeFile), "");
    std::filesystem::resize_file(std::filesystem::u8path(hugeFile), kMaxDescriptorSize + 1);

    struct Case {
        std::string source;
        std::optional<std::uint64_t> bound;  // none: the real one
        std::string line;
    };
    const Case cases[] = {
        {Link(server, "/flood"), 4096,
         "FATAL: EHttpBodySize - The server sent more than the 4096 bytes accepted."},
        {Link(server, "/flood-chunked"), 4096,
         "FATAL: EHttpBodySize - The server sent more than the 4096 bytes accepted."},
        {Link(server, "/large"), 4096,
         "FATAL: EHttpBodySize - The server announced 5000 bytes, more than the 4096 accepted."},
        {Link(server, "/huge"), std::nullopt,
         "FATAL: EHttpBodySize - The server announced 67108865 bytes, more than the 67108864 "
         "accepted."},
        {largeFile, 4096,
         "FATAL: EInOutError - The file \"" + largeFile + "\" is larger than 4096 bytes."},
        {hugeFile, std::nullopt,
         "FATAL: EInOutError - The file \"" + hugeFile + "\" is larger than 67108864 bytes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        Log.TakeText();
        TDescriptor descriptor;
        if (c.bound) {
            descriptor.MaxDocumentSize = *c.bound;
        }
        EXPECT_EQ(Load(descriptor, c.source), 1);
        EXPECT_EQ(Lines().back(), c.line);
    }
}

// A file without a size, such as a device, is read only up to the bound.
TEST_F(DescriptorLoadTest, AnEndlessFileIsReadOnlyUpToTheBound) {
    const std::string device = "/dev/zero";
    if (!std::filesystem::exists(device)) {
        GTEST_SKIP() << "no endless device on this system";
    }
    TDescriptor descriptor;
    descriptor.MaxDocumentSize = 4096;
    EXPECT_EQ(Load(descriptor, device), 1);
    EXPECT_EQ(Lines().back(),
              "FATAL: EInOutError - The file \"/dev/zero\" is larger than 4096 bytes.");
}

// A server that trickles its answer, or takes the request and says nothing,
// holds the load only until a limit passes (shortened here); the load then
// fails as a time-out does.
TEST_F(DescriptorLoadTest, TricklingAndSilentServersFailAtTheirLimit) {
    using std::chrono::milliseconds;
    EXPECT_EQ(TDescriptor().StallTimeout, std::chrono::seconds(15));
    EXPECT_EQ(TDescriptor().TotalTimeout, std::chrono::seconds(30));
    TestHttpServer server;
    server.On("/trickle", TScriptedResponse::Trickle(std::string(300, ' '), 1, milliseconds(100)));
    server.On("/silent", TScriptedResponse::StallAfter(0));
    struct Case {
        const char* path;
        milliseconds stall;
        milliseconds total;
        const char* line;
    };
    const Case cases[] = {
        {"/trickle", milliseconds(15000), milliseconds(1000),
         "FATAL: EHttpClient - No complete answer within 1 seconds"},
        {"/silent", milliseconds(1000), milliseconds(30000),
         "FATAL: EHttpClient - No data received for 1 seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Log.TakeText();
        TDescriptor descriptor;
        descriptor.StallTimeout = c.stall;
        descriptor.TotalTimeout = c.total;
        EXPECT_EQ(Load(descriptor, Link(server, c.path)), 1);
        ASSERT_FALSE(Lines().empty());
        EXPECT_EQ(Lines().back(), c.line);
    }
}

TEST_F(DescriptorLoadTest, DestroyingAStalledLoadReportsNothing) {
    TestHttpServer server;
    server.On("/stall", TScriptedResponse::StallAfter(0));
    std::optional<int> result;
    {
        TDescriptor descriptor;
        descriptor.Source = Link(server, "/stall");
        descriptor.OnDone = [&result](TDescriptor&, int AResult) { result = AResult; };
        descriptor.Start();
        ASSERT_TRUE(test::PumpUntil([&] { return !server.Requests().empty(); }));
    }
    test::DrainQueue();
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Loading Descriptor: " + Link(server, "/stall")}));
}

}  // namespace
}  // namespace qeva

namespace qeva {
namespace {

// A link's user name and password reach the server (as basic
// authentication) and no line: the failures that quote the link neither.
TEST_F(DescriptorLoadTest, NoLineHoldsTheLinksPassword) {
    TestHttpServer server;
    server.On("/app.xml", Echoing("app=\"demo\" destination=\"" + Dir_.Str() + "\""));
    server.On("/gone.xml", TScriptedResponse::WithStatus(404));
    server.On("/silent.xml", TScriptedResponse::Close());
    const auto withUser = [&](const std::string& Path) {
        return "qeva-launcher://alice:S3CRET@127.0.0.1:" + std::to_string(server.Port()) + Path;
    };
    struct Case {
        const char* path;
        int result;
        std::string last;
    };
    const Case cases[] = {
        {"/app.xml", 0, "Destination: " + Destination()},
        {"/gone.xml", 1, "FATAL: EHttpClient - Unexpected response status code: 404"},
        {"/silent.xml", 1,
         "FATAL: The Server is not responding: http://127.0.0.1:" + std::to_string(server.Port()) +
             "/silent.xml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Log.TakeText();
        TDescriptor descriptor;
        EXPECT_EQ(Load(descriptor, withUser(c.path)), c.result);
        const auto lines = Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "Loading Descriptor: " + Link(server, c.path));
        EXPECT_EQ(lines.back(), c.last);
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find("S3CRET"), std::string::npos) << line;
            EXPECT_EQ(line.find("alice"), std::string::npos) << line;
        }
    }
    // "alice:S3CRET"
    EXPECT_EQ(server.Requests().front().Header("Authorization"), "Basic YWxpY2U6UzNDUkVU");
}

// Answers with the template, the request's nonce in its root, signed for the
// request by Sign.
TestHttpServer::THandler EchoingSignedBy(std::function<std::string(std::string)> Sign,
                                         std::string RootAttributes, std::string Body) {
    return [=](const TRecordedRequest& Request) {
        return TScriptedResponse::Ok(
            Sign(Doc(WithNonce(RootAttributes, Request.Header("Qeva-Nonce")), Body)));
    };
}

std::string SignBoth(std::string Document) {
    return test::SignDocumentEcdsaForTests(test::SignDocumentForTests(std::move(Document)));
}

// Replaces the first From in Text by To.
std::string Replaced(std::string Text, const std::string& From, const std::string& To) {
    const std::size_t at = Text.find(From);
    EXPECT_NE(at, std::string::npos) << From;
    return at == std::string::npos ? Text : Text.replace(at, From.size(), To);
}

class EcdsaDescriptorLoadTest : public DescriptorLoadTest {
  protected:
    void SetUp() override {
        DescriptorLoadTest::SetUp();
        if (!test::HasEcdsaTestKey()) {
            GTEST_SKIP() << "no P-256 test key in this build";
        }
        EcOnly_ = {test::EcdsaTestKey()};
        RsaOnly_ = {test::RsaTestKey()};
        Both_ = {test::RsaTestKey(), test::EcdsaTestKey()};
    }

    std::optional<int> LoadTrusting(std::span<const TPublicKeyText> Keys,
                                    const std::string& Source) {
        Log.TakeText();
        TDescriptor descriptor;
        descriptor.TrustedKeys = Keys;
        // A launcher of its own: nothing kept by another load counts.
        descriptor.RecordDir = (Records_.Path() / std::to_string(++Loads_)).string();
        return Load(descriptor, Source);
    }

    std::string Root() const { return "app=\"demo\" destination=\"" + Dir_.Str() + "\""; }
    static std::string File(const std::string& Name, const std::string& Content,
                            bool WithSha256 = true) {
        return "<file name=\"" + Name + "\" size=\"" + std::to_string(Content.size()) +
               "\" sha1=\"" + test::Sha1Hex(Content) + "\"" +
               (WithSha256 ? " sha256=\"" + test::Sha256Hex(Content) + "\"" : "") + "/>\n";
    }

    std::vector<TPublicKeyText> EcOnly_;
    std::vector<TPublicKeyText> RsaOnly_;
    std::vector<TPublicKeyText> Both_;
    int Loads_ = 0;
};

// A document signed by the openssl command line over signed bytes written by
// hand: the launcher's strict content is exactly those bytes, and a launcher
// that trusts only the P-256 key accepts it.
TEST_F(EcdsaDescriptorLoadTest, ADocumentSignedByOpensslIsAccepted) {
#ifndef QEVA_OPENSSL_SIGNED_DESCRIPTOR
    GTEST_SKIP() << "no openssl-signed fixture in this build";
#else
    const std::string document = test::ReadFile(QEVA_OPENSSL_SIGNED_DESCRIPTOR);
    EXPECT_EQ(StrictCanonicalContent(document),
              test::ReadFile(std::string(QEVA_TEST_DATA_DIR) +
                             "/descriptor/strict/openssl-signed.strict"));
    EXPECT_EQ(LoadTrusting(EcOnly_, QEVA_OPENSSL_SIGNED_DESCRIPTOR), 0);
    EXPECT_EQ(Lines().back(), "Destination: " + ToNativeSeparators(GetCacheDir() + "demo"));
#endif
}

// What a launcher that trusts only the P-256 key refuses: documents re-cut
// without changing the older kind's digest (the nonce folded into the next
// attribute's name, a file turned into an unknown element), a document signed
// only with the RSA key, and file entries whose SHA-256 cannot decide.
TEST_F(EcdsaDescriptorLoadTest, RecutRsaSignedAndIncompleteDocumentsAreRefused) {
    TestHttpServer server;
    const std::string file = File("lib/a.jar", "alpha");
    // Captured once, with the nonce of an earlier request, and re-cut: each
    // keeps the older kind's digest, which joins names and values bare.
    const std::string captured =
        SignBoth(Doc(Root() + " nonce=\"1234567890ABCDEF\" optimistic=\"false\"", file));
    const std::string nonceFolded = Replaced(
        captured, " nonce=\"1234567890ABCDEF\" optimistic=", " nonce1234567890ABCDEFoptimistic=");
    const std::string fileUnlisted =
        Replaced(captured, file,
                 "<f ilename=\"lib/a.jarsha1" + test::Sha1Hex("alpha") + "sha256" +
                     test::Sha256Hex("alpha") + "size5\"/>\n");
    for (const std::string* recut : {&nonceFolded, &fileUnlisted}) {
        const TDocumentDigest digest = DigestDocument(*recut);
        EXPECT_TRUE(VerifySignatureWithAny(digest.Digest, digest.Signature, RsaOnly_))
            << "the re-cut no longer attacks the older kind:\n"
            << *recut;
    }
    server.On("/nonce-folded.xml", TScriptedResponse::Ok(nonceFolded));
    server.On("/file-unlisted.xml", TScriptedResponse::Ok(fileUnlisted));
    server.On("/rsa.xml", EchoingSignedBy(test::SignDocumentForTests, Root(), file));
    server.On("/no-sha256.xml", EchoingSignedBy(test::SignDocumentEcdsaForTests, Root(),
                                                file + File("b.txt", "bravo", false)));
    server.On("/bad-sha256.xml", EchoingSignedBy(test::SignDocumentEcdsaForTests, Root(),
                                                 Replaced(file, "sha256=\"", "sha256=\"A")));
    struct Case {
        const char* path;
        std::string line;
    };
    const Case cases[] = {
        {"/nonce-folded.xml", "The Qeva digital signature does not match."},
        {"/file-unlisted.xml", "The Qeva digital signature does not match."},
        {"/rsa.xml", "The Qeva digital signature does not match."},
        {"/no-sha256.xml",
         "FATAL: The file \"b.txt\" has no sha256; a descriptor signed with an "
         "ECDSA key must give one for every file."},
        {"/bad-sha256.xml", "FATAL: The sha256 of \"" + ToNativeSeparators("lib/a.jar") +
                                "\" is not 64 lower-case hexadecimal digits."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(LoadTrusting(EcOnly_, Link(server, c.path)), 1);
        const auto lines = Lines();
        if (c.line == kMismatch) {
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines[lines.size() - 2], c.line);
            EXPECT_EQ(lines.back(), TrustedKeysLine(EcOnly_));
        } else {
            EXPECT_EQ(lines.back(), c.line);
        }
    }
}

// Which launchers accept which signatures: a document may carry both kinds
// on one element while a publisher moves from one key to the other.
TEST_F(EcdsaDescriptorLoadTest, EachLauncherAcceptsTheKindsItTrusts) {
    TestHttpServer server;
    const std::string file = File("lib/a.jar", "alpha");
    const std::string rsaFile = File("lib/a.jar", "alpha", false);
    server.On("/both.xml", EchoingSignedBy(SignBoth, Root(), file));
    server.On("/ecdsa.xml", EchoingSignedBy(test::SignDocumentEcdsaForTests, Root(), file));
    server.On("/rsa.xml", EchoingSignedBy(test::SignDocumentForTests, Root(), rsaFile));
    struct Case {
        const char* path;
        int ecOnly;
        int rsaOnly;
        int both;
    };
    const Case cases[] = {
        {"/both.xml", 0, 0, 0},
        {"/ecdsa.xml", 0, 1, 0},
        {"/rsa.xml", 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(LoadTrusting(EcOnly_, Link(server, c.path)), c.ecOnly);
        EXPECT_EQ(LoadTrusting(RsaOnly_, Link(server, c.path)), c.rsaOnly);
        EXPECT_EQ(LoadTrusting(Both_, Link(server, c.path)), c.both);
    }
    // Accepted through the P-256 key, the files carry their SHA-256.
    TDescriptor descriptor;
    descriptor.TrustedKeys = Both_;
    ASSERT_EQ(Load(descriptor, Link(server, "/both.xml")), 0);
    ASSERT_EQ(descriptor.FileCount(), 1);
    EXPECT_EQ(descriptor.GetFileEntry(0).DigestKind(), THashKind::hkSha256);
    EXPECT_EQ(descriptor.GetFileEntry(0).Digest(), test::Sha256Hex("alpha"));
}

// Once a P-256 key has verified a document of a link, or for a destination,
// a document there that only the RSA key verifies is refused by a launcher
// that trusts both kinds: such as one re-cut from a document signed with both
// keys (the nonce folded away, the P-256 signature no longer matching) or
// signed with the RSA key alone. A launcher that trusts no P-256 key cannot
// tell and is not held to it.
TEST_F(EcdsaDescriptorLoadTest, RsaAloneIsRefusedWhereAP256KeyVerifiedBefore) {
    TestHttpServer server;
    test::TempDir elsewhere;
    const std::string file = File("lib/a.jar", "alpha");
    const std::string captured =
        SignBoth(Doc(Root() + " nonce=\"1234567890ABCDEF\" optimistic=\"false\"", file));
    const std::string nonceFolded = Replaced(
        captured, " nonce=\"1234567890ABCDEF\" optimistic=", " nonce1234567890ABCDEFoptimistic=");
    const std::string elsewhereRoot = "app=\"demo\" destination=\"" + elsewhere.Str() + "\"";
    const auto line = [](const char* Where) {
        return std::string(
                   "FATAL: Refused descriptor: only its RSA signature verifies, but this ") +
               Where + " has been verified with a P-256 key before.";
    };
    const std::string withUser =
        "qeva-launcher://mallory@127.0.0.1:" + std::to_string(server.Port()) + "/app.xml";
    struct Case {
        const char* name;
        std::string link;
        TestHttpServer::THandler answer;
        const std::vector<TPublicKeyText>* keys;
        int result;
        std::string last;
    };
    const Case cases[] = {
        {"re-cut", Link(server, "/app.xml"),
         [&](const TRecordedRequest&) { return TScriptedResponse::Ok(nonceFolded); }, &Both_, 1,
         line("link")},
        {"RSA alone", Link(server, "/app.xml"),
         EchoingSignedBy(test::SignDocumentForTests, Root(), file), &Both_, 1, line("link")},
        {"RSA alone, a user name added", withUser,
         EchoingSignedBy(test::SignDocumentForTests, Root(), file), &Both_, 1, line("link")},
        {"RSA alone, another link", Link(server, "/other.xml"),
         EchoingSignedBy(test::SignDocumentForTests, Root(), file), &Both_, 1, line("destination")},
        {"RSA alone, elsewhere", Link(server, "/other.xml"),
         EchoingSignedBy(test::SignDocumentForTests, elsewhereRoot, file), &Both_, 0,
         "Destination: " + ToNativeSeparators(elsewhere.Str())},
        {"RSA alone, a launcher of RSA only", Link(server, "/app.xml"),
         EchoingSignedBy(test::SignDocumentForTests, Root(), file), &RsaOnly_, 0,
         "Destination: " + Destination()},
        {"both again", Link(server, "/app.xml"), EchoingSignedBy(SignBoth, Root(), file), &Both_, 0,
         "Destination: " + Destination()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string records = (Records_.Path() / std::to_string(++Loads_)).string();
        const auto load = [&](std::span<const TPublicKeyText> Keys, const std::string& Source) {
            Log.TakeText();
            TDescriptor descriptor;
            descriptor.TrustedKeys = Keys;
            descriptor.RecordDir = records;
            return Load(descriptor, Source);
        };
        server.On("/app.xml", EchoingSignedBy(SignBoth, Root(), file));
        ASSERT_EQ(load(Both_, Link(server, "/app.xml")), 0);
        server.On("/app.xml", c.answer);
        server.On("/other.xml", c.answer);
        EXPECT_EQ(load(*c.keys, c.link), c.result);
        ASSERT_FALSE(Lines().empty());
        EXPECT_EQ(Lines().back(), c.last);
    }
}

}  // namespace
}  // namespace qeva
