// Which files the launch server signs as descriptor templates (by name and
// root), that it signs them only for a request with a nonce, and which
// platform's template a request gets.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LaunchServer.h"
#include "Signer.h"
#include "support/TestSupport.h"

namespace qeva {
namespace {

using publish::SetRootNonce;
using publish::TLaunchServer;
using publish::TServeOptions;
using publish::TSignFunction;

constexpr const char* kNonce = "0123abcd";
// What the stand-in signer adds: an answer that ends with it was signed.
constexpr const char* kSignedMark = "<!-- signed -->";

std::string Descriptor(const std::string& App) {
    return "<qeva-launch-descriptor app=\"" + App + "\">\n</qeva-launch-descriptor>\n";
}

class ServeTemplate : public ::testing::Test {
  protected:
    // Serves Dir_ with these template patterns (none: the default ones).
    void Start(
        std::vector<std::string> Templates = {},
        TSignFunction Sign = [](const std::string& Document) { return Document + kSignedMark; }) {
        TServeOptions options;
        options.Directory = Dir_.Str();
        if (!Templates.empty()) {
            options.Templates = std::move(Templates);
        }
        options.RequestLog = [this](const std::string& Line) {
            const std::lock_guard guard(LogLock_);
            Log_.push_back(Line);
        };
        Server_ = std::make_unique<TLaunchServer>(options, std::move(Sign));
        Server_->Start();
    }

    httplib::Result Request(const std::string& Method, const std::string& Path,
                            const httplib::Headers& Headers) {
        httplib::Client client("127.0.0.1", Server_->Port());
        client.set_read_timeout(30, 0);
        return Method == "HEAD" ? client.Head(Path, Headers) : client.Get(Path, Headers);
    }

    void Write(const std::string& Name, const std::string& Content) {
        test::WriteFile(Dir_.Path() / Name, Content);
    }

    // The request-log lines so far; each is written once its answer was
    // sent, so the server is stopped first.
    std::vector<std::string> StopAndTakeLog() {
        Server_.reset();
        const std::lock_guard guard(LogLock_);
        return Log_;
    }

    test::TempDir Dir_;
    std::mutex LogLock_;
    std::vector<std::string> Log_;
    // Last: the server stops before the log it writes to goes.
    std::unique_ptr<TLaunchServer> Server_;
};

// A file is signed only when its name matches a template pattern and its
// root is qeva-launch-descriptor; every other file, .xml or not, comes back
// byte for byte. Only answers for a template's name vary by platform.
TEST_F(ServeTemplate, SignsOnlyNamedDescriptors) {
    struct Case {
        const char* name;
        std::string content;
        bool named;
        bool signs;
    };
    struct Setting {
        std::vector<std::string> templates;
        std::vector<Case> cases;
    };
    const std::string settings = "<settings><value name=\"volume\">7</value></settings>\n";
    const Setting settingsByPatterns[] = {
        {{},
         {
             {"a.qeva.xml", Descriptor("a"), true, true},
             {"apps/b/launch.qeva.xml", Descriptor("b"), true, true},
             {"data/settings.xml", settings, false, false},
             {"plain.xml", Descriptor("plain"), false, false},
             {"x.qeva.xml", settings, true, false},
             {"broken.qeva.xml", "<qeva-launch-descriptor app=\"a\">", true, false},
             {"lib/a.bin", std::string("\0\1\2", 3), false, false},
         }},
        {{"launch.xml", "*/descriptor-*.xml"},
         {
             {"launch.xml", Descriptor("top"), true, true},
             {"apps/descriptor-1.xml", Descriptor("one"), true, true},
             {"sub/launch.xml", Descriptor("sub"), false, false},
             {"a.qeva.xml", Descriptor("a"), false, false},
         }},
    };
    for (const auto& setting : settingsByPatterns) {
        for (const auto& c : setting.cases) {
            Write(c.name, c.content);
        }
        Start(setting.templates);
        for (const auto& c : setting.cases) {
            const auto answer = Request("GET", std::string("/") + c.name, {{"Qeva-Nonce", kNonce}});
            ASSERT_TRUE(answer) << c.name;
            EXPECT_EQ(answer->status, 200) << c.name;
            const std::string expected =
                c.signs ? SetRootNonce(c.content, kNonce) + kSignedMark : c.content;
            EXPECT_EQ(answer->body, expected) << c.name;
            EXPECT_EQ(answer->get_header_value("Content-Length"), std::to_string(expected.size()))
                << c.name;
            EXPECT_EQ(answer->get_header_value("Vary"), c.named ? "Qeva-Platform" : "") << c.name;
        }
        Server_.reset();
    }
}

// A template named like one but not well-formed is served as it is, and the
// publisher is told on standard error.
TEST_F(ServeTemplate, TellsOfAMalformedTemplate) {
    Write("broken.qeva.xml", "<qeva-launch-descriptor");
    Start();
    testing::internal::CaptureStderr();
    const auto answer = Request("GET", "/broken.qeva.xml", {{"Qeva-Nonce", kNonce}});
    const std::string error = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "<qeva-launch-descriptor");
    EXPECT_NE(error.find("/broken.qeva.xml: named like a template but not well-formed XML"),
              std::string::npos)
        << error;
}

// A descriptor signed without a nonce could be copied and replayed: a
// template asked for without a well-formed one is refused, by GET and HEAD.
TEST_F(ServeTemplate, RefusesATemplateWithoutAWellFormedNonce) {
    Write("a.qeva.xml", Descriptor("a"));
    Write("data.xml", "<data/>");
    Start();
    struct Case {
        const char* what;
        httplib::Headers headers;
    };
    const Case cases[] = {
        {"no nonce", {}},
        {"an empty nonce", {{"Qeva-Nonce", ""}}},
        {"a quote", {{"Qeva-Nonce", "abc\"def"}}},
        {"not hexadecimal", {{"Qeva-Nonce", "xyz"}}},
        {"65 digits", {{"Qeva-Nonce", std::string(65, 'a')}}},
        {"another header", {{"Qeva-Nonce-X", kNonce}}},
    };
    for (const char* method : {"GET", "HEAD"}) {
        for (const auto& c : cases) {
            const auto answer = Request(method, "/a.qeva.xml", c.headers);
            ASSERT_TRUE(answer) << method << " " << c.what;
            EXPECT_EQ(answer->status, 400) << method << " " << c.what;
            EXPECT_EQ(answer->get_header_value("Vary"), "Qeva-Platform") << c.what;
            if (std::string(method) == "GET") {
                EXPECT_NE(answer->body.find("Qeva-Nonce header"), std::string::npos) << c.what;
            }
        }
    }
    // Other files need no nonce.
    const auto data = Request("GET", "/data.xml", {});
    ASSERT_TRUE(data);
    EXPECT_EQ(data->status, 200);
    EXPECT_EQ(data->body, "<data/>");

    const std::vector<std::string> log = StopAndTakeLog();
    const std::size_t refused = std::count_if(log.begin(), log.end(), [](const std::string& Line) {
        return Line.starts_with("GET /a.qeva.xml 400 ") ||
               Line.starts_with("HEAD /a.qeva.xml 400 ");
    });
    EXPECT_EQ(refused, 2 * std::size(cases));
}

// DIR/<platform>/NAME answers a request for DIR/NAME with that platform when
// it is a template; DIR/NAME otherwise, and for a platform that is no
// well-formed token.
TEST_F(ServeTemplate, ChoosesTheTemplateOfThePlatform) {
    Write("myapp/launch.qeva.xml", Descriptor("everyone"));
    Write("myapp/win64/launch.qeva.xml", Descriptor("win64"));
    Write("only/win64/launch.qeva.xml", Descriptor("only-win64"));
    Write("data/launch.qeva.xml", Descriptor("data-everyone"));
    Write("data/win64/launch.qeva.xml", "<settings/>");
    Write("launch.qeva.xml", Descriptor("top"));
    Write("linux64/launch.qeva.xml", Descriptor("top-linux64"));
    Start();
    struct Case {
        const char* path;
        std::optional<std::string> platform;
        int status;
        const char* app;
    };
    const Case cases[] = {
        {"/myapp/launch.qeva.xml", std::nullopt, 200, "everyone"},
        {"/myapp/launch.qeva.xml", "win64", 200, "win64"},
        {"/myapp/launch.qeva.xml", "linux64", 200, "everyone"},
        {"/myapp/launch.qeva.xml", "WIN64", 200, "everyone"},
        {"/myapp/launch.qeva.xml", "win64/..", 200, "everyone"},
        {"/myapp/launch.qeva.xml", "", 200, "everyone"},
        {"/myapp/launch.qeva.xml", std::string(33, 'w'), 200, "everyone"},
        {"/myapp/win64/launch.qeva.xml", std::nullopt, 200, "win64"},
        {"/only/launch.qeva.xml", "win64", 200, "only-win64"},
        {"/only/launch.qeva.xml", std::nullopt, 404, nullptr},
        {"/only/launch.qeva.xml", "linux64", 404, nullptr},
        {"/data/launch.qeva.xml", "win64", 200, "data-everyone"},
        {"/launch.qeva.xml", "linux64", 200, "top-linux64"},
        {"/launch.qeva.xml", "win32", 200, "top"},
    };
    for (const auto& c : cases) {
        httplib::Headers headers{{"Qeva-Nonce", kNonce}};
        if (c.platform) {
            headers.emplace("Qeva-Platform", *c.platform);
        }
        const std::string what = std::string(c.path) + " for " + c.platform.value_or("(none)");
        const auto answer = Request("GET", c.path, headers);
        ASSERT_TRUE(answer) << what;
        EXPECT_EQ(answer->status, c.status) << what;
        EXPECT_EQ(answer->get_header_value("Vary"), "Qeva-Platform") << what;
        if (c.app != nullptr) {
            EXPECT_EQ(answer->body, SetRootNonce(Descriptor(c.app), kNonce) + kSignedMark) << what;
        }
    }
}

// serve signs with a P-256 key, an RSA key or both; each answer holds the
// nonce and passes the launcher's check with the matching public key.
TEST_F(ServeTemplate, SignsWithEachKindOfKey) {
    if (std::string_view(QEVA_SIGNING_EC_PRIVATE_KEY).empty()) {
        GTEST_SKIP() << "no P-256 test key in this build";
    }
    struct Case {
        const char* what;
        std::vector<std::string> keys;
        bool verifiesEc;
        bool verifiesRsa;
    };
    const Case cases[] = {
        {"P-256", {QEVA_SIGNING_EC_PRIVATE_KEY}, true, false},
        {"RSA", {QEVA_SIGNING_PRIVATE_KEY}, false, true},
        {"both", {QEVA_SIGNING_EC_PRIVATE_KEY, QEVA_SIGNING_PRIVATE_KEY}, true, true},
    };
    const publish::TPublicKey ecPublic = publish::TPublicKey::Load(QEVA_SIGNING_EC_PUBLIC_KEY);
    const publish::TPublicKey rsaPublic = publish::TPublicKey::Load(QEVA_SIGNING_PUBLIC_KEY);
    Write("launch.qeva.xml",
          "<qeva-launch-descriptor app=\"a\">\n  <file name=\"f\" size=\"1\"/>\n"
          "</qeva-launch-descriptor>\n");
    for (const auto& c : cases) {
        const auto keys =
            std::make_shared<std::vector<publish::TPrivateKey>>(publish::LoadSigningKeys(c.keys));
        Start({}, [keys](const std::string& Document) {
            return publish::SignDocument(Document, *keys);
        });
        const auto answer = Request("GET", "/launch.qeva.xml", {{"Qeva-Nonce", kNonce}});
        ASSERT_TRUE(answer) << c.what;
        ASSERT_EQ(answer->status, 200) << c.what;
        EXPECT_NE(answer->body.find(std::string("nonce=\"") + kNonce + "\""), std::string::npos)
            << c.what;
        EXPECT_EQ(publish::VerifyDocument(answer->body, ecPublic), c.verifiesEc) << c.what;
        EXPECT_EQ(publish::VerifyDocument(answer->body, rsaPublic), c.verifiesRsa) << c.what;
        Server_.reset();
    }
}

}  // namespace
}  // namespace qeva
