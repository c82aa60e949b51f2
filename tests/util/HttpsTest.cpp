// HTTPS against a local TLS server whose certificate authority only the tests
// trust (certificates made at configure time into the build tree).

#include <gtest/gtest.h>

#include "support/TlsTestServer.h"
#include "util/HttpClient.h"

namespace qeva {
namespace {

const std::string kTlsDir = QEVA_TEST_TLS_DIR;

TEST(HttpsTest, VerifiesTheAuthorityAndTheHostName) {
    test::TlsTestServer server(kTlsDir);
    if (!server.Available()) {
        GTEST_SKIP() << server.Reason();
    }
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " trusting " + c.caFile);
        HttpClient client;
        client.SetCaFile(kTlsDir + "/" + c.caFile);
        if (c.succeeds) {
            EXPECT_EQ(client.Get(c.url), test::TlsTestServer::kBody);
            EXPECT_EQ(client.Get(c.url), test::TlsTestServer::kBody);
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
