// The TLS of serve --tls-cert: TLS 1.2 and 1.3 only, AEAD suites with ECDHE
// only, and no renegotiation asked for by a client. Each offer is made with
// OpenSSL, as a client that offers only that would.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <filesystem>
#include <memory>
#include <string>

#include "LaunchServer.h"
#include "support/TestSocket.h"
#include "support/TestSupport.h"

namespace qeva {
namespace {

namespace fs = std::filesystem;
using publish::TLaunchServer;
using publish::TServeOptions;

struct TOffer {
    const char* name;
    int lowest;  // protocol versions
    int highest;
    const char* ciphers;  // TLS 1.2 and below; nullptr: OpenSSL's own
    bool accepted;
};

// A TLS connection to 127.0.0.1:Port offering only what Offer says; Ssl is
// left connected when the handshake succeeds.
struct TClient {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context{SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};
    struct Closer {
        test::socket::THandle handle;
        ~Closer() { test::socket::Close(handle); }
    } connection;

    TClient(int Port, const TOffer& Offer) : connection{test::socket::ConnectLoopback(Port)} {
        const int fd = static_cast<int>(connection.handle);
        // A server that never answers fails the test instead of hanging it.
        const timeval limit{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        SSL_CTX_set_min_proto_version(context.get(), Offer.lowest);
        SSL_CTX_set_max_proto_version(context.get(), Offer.highest);
        if (Offer.ciphers != nullptr) {
            SSL_CTX_set_cipher_list(context.get(), Offer.ciphers);
        }
        ssl.reset(SSL_new(context.get()));
        SSL_set_fd(ssl.get(), fd);
    }

    bool Handshake() {
        const bool done = SSL_connect(ssl.get()) == 1;
        ERR_clear_error();
        return done;
    }
};

TEST(ServeTlsTest, SpeaksOnlyModernTls) {
    const std::string tlsDir = QEVA_TEST_TLS_DIR;
    if (!fs::exists(tlsDir + "/server.pem") || !fs::exists(tlsDir + "/server.key")) {
        GTEST_SKIP() << "no test certificates in " << tlsDir;
    }
    test::TempDir dir;
    test::WriteFile(dir.Path() / "a.bin", "12345");
    TServeOptions options;
    options.Directory = dir.Str();
    options.TlsCertificate = tlsDir + "/server.pem";
    options.TlsKey = tlsDir + "/server.key";
    TLaunchServer server(options, [](const std::string& Document) { return Document; });
    server.Start();

    // "@SECLEVEL=0": OpenSSL would not offer the old versions and suites
    // otherwise.
    const TOffer offers[] = {
        {"TLS 1.0 and 1.1", TLS1_VERSION, TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", false},
        {"TLS 1.2 with CBC suites", TLS1_2_VERSION, TLS1_2_VERSION,
         "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA:"
         "ECDHE-RSA-AES256-SHA:AES128-SHA256:AES128-SHA:@SECLEVEL=0",
         false},
        {"TLS 1.2 with RSA key exchange", TLS1_2_VERSION, TLS1_2_VERSION,
         "AES128-GCM-SHA256:AES256-GCM-SHA384", false},
        {"TLS 1.2 with AES-GCM", TLS1_2_VERSION, TLS1_2_VERSION,
         "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384", true},
        {"TLS 1.2 with ChaCha20-Poly1305", TLS1_2_VERSION, TLS1_2_VERSION,
         "ECDHE-RSA-CHACHA20-POLY1305", true},
        {"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION, nullptr, true},
    };
    for (const auto& offer : offers) {
        TClient client(server.Port(), offer);
        EXPECT_EQ(client.Handshake(), offer.accepted) << offer.name;
    }

    // A client that renegotiates a TLS 1.2 connection loses it; an answer
    // then never comes.
    TClient client(server.Port(), offers[3]);
    ASSERT_TRUE(client.Handshake());
    ASSERT_EQ(SSL_renegotiate(client.ssl.get()), 1);
    const std::string request = "GET /a.bin HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    const bool renegotiated = SSL_do_handshake(client.ssl.get()) == 1;
    std::string received;
    if (renegotiated &&
        SSL_write(client.ssl.get(), request.data(), static_cast<int>(request.size())) > 0) {
        char buffer[4096];
        for (int got = 0; (got = SSL_read(client.ssl.get(), buffer, sizeof buffer)) > 0;) {
            received.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ERR_clear_error();
    EXPECT_FALSE(renegotiated);
    EXPECT_EQ(received.find("12345"), std::string::npos) << received;
}

}  // namespace
}  // namespace qeva
