// HTTPS against a TLS server in this process whose certificate authority only
// the tests trust (certificates made at configure time into the build tree).

#include <httplib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "util/HttpClient.h"

namespace qeva {
namespace {

const std::string kTlsDir = QEVA_TEST_TLS_DIR;

class LocalTlsServer {
  public:
    LocalTlsServer()
        : server_((kTlsDir + "/server.pem").c_str(), (kTlsDir + "/server.key").c_str()) {
        server_.Get("/d.xml", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("<secure/>", "application/xml");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        // The socket listens from here on; clients may connect at once.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~LocalTlsServer() {
        // stop() only reaches a server whose accept loop has begun.
        while (!server_.is_running()) {
            std::this_thread::yield();
        }
        server_.stop();
        thread_.join();
    }

    int Port() const { return port_; }

  private:
    httplib::SSLServer server_;
    int port_ = -1;
    std::thread thread_;
};

TEST(HttpsTest, VerifiesTheAuthorityAndTheHostName) {
    if (!std::filesystem::exists(kTlsDir + "/server.pem")) {
        GTEST_SKIP() << "no test certificates in " << kTlsDir;
    }
    LocalTlsServer server;
    ASSERT_GT(server.Port(), 0);
    const std::string port = std::to_string(server.Port());

    struct Case {
        std::string url;
        const char* caFile;
        bool succeeds;
    };
    const Case cases[] = {
        {"https://localhost:" + port + "/d.xml", "ca.pem", true},
        // The certificate names localhost only.
        {"https://127.0.0.1:" + port + "/d.xml", "ca.pem", false},
        // Signed by an authority the client does not trust.
        {"https://localhost:" + port + "/d.xml", "other-ca.pem", false},
        // The system's store does not know the test authority.
        {"https://localhost:" + port + "/d.xml", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " trusting " + (c.caFile ? c.caFile : "the system store"));
        HttpClient client;
        if (c.caFile) {
            client.SetCaFile(kTlsDir + "/" + c.caFile);
        }
        if (c.succeeds) {
            EXPECT_EQ(client.Get(c.url), "<secure/>");
            EXPECT_EQ(client.Get(c.url), "<secure/>");
        } else {
            try {
                client.Get(c.url);
                ADD_FAILURE() << "no error";
            } catch (const EHttpClient& error) {
                EXPECT_STREQ(error.ClassName(), "EHttpClient");
                EXPECT_NE(std::string(error.what()), kNoStatusLineMessage);
            }
        }
    }
}

}  // namespace
}  // namespace qeva
