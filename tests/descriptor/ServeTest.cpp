// The reference launch server: descriptor templates answered with the
// request's nonce and signed per request, other files served as they are.

#include "LaunchServer.h"

#include <gtest/gtest.h>

#include <optional>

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
    for (const char* bad : {"<other/>", "<qeva-launch-descriptor app=\"a", ""}) {
        EXPECT_THROW(SetRootNonce(bad, "N"), std::invalid_argument) << bad;
    }
}

TEST(ServeTest, ServesOnlyPathsInsideItsDirectory) {
    struct Case {
        const char* path;
        bool servable;
    };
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
    test::WriteFile(dir.Path() / "app.xml",
                    "<qeva-launch-descriptor app=\"demo\" destination=\"" + dir.Str() +
                        "\">\n<file name=\"lib/a.bin\" size=\"5\"/>\n</qeva-launch-descriptor>\n");
    test::WriteFile(dir.Path() / "lib" / "a.bin", "12345");
    TServeOptions options;
    options.Directory = dir.Str();
    TLaunchServer server(
        options, [](const std::string& Document) { return test::SignDocumentForTests(Document); });
    server.Start();
    const std::string link =
        "qeva-launcher://127.0.0.1:" + std::to_string(server.Port()) + "/app.xml";

    test::DrainQueue();
    Log.TakeText();
    for (int round = 0; round < 2; ++round) {
        std::optional<int> result;
        TDescriptor descriptor;
        descriptor.Source = link;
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
    client.AddHeader("Qeva-Nonce", "abc\"def");
    EXPECT_THROW(client.Get(server.BaseUrl() + "/app.xml"), EHttpClient);
}

}  // namespace
}  // namespace qeva
