// The launch server never hands out a private key: neither one inside its
// directory by path nor one under another name (a hard link), at start or
// linked in while it serves.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "LaunchServer.h"
#include "ServeExchange.h"
#include "support/TestSupport.h"

namespace qeva {
namespace {

namespace fs = std::filesystem;
using publish::TLaunchServer;
using publish::TServeOptions;
using test::Exchange;

// Takes the place of the signing step the server is given: the document goes back as it came, so
// these tests need no usable key.
std::string Unsigned(const std::string& Document) {
    return Document;
}

const std::string kTlsDir = QEVA_TEST_TLS_DIR;

// The check belongs to the constructor: Start is never called here, and a refusal has to arrive as
// an exception before anything could be served.
TEST(ServeKeysTest, RefusesToStartWithAKeyInsideItsDirectory) {
    if (!fs::exists(kTlsDir + "/server.key")) {
        GTEST_SKIP() << "no test certificates in " << kTlsDir;
    }
    struct Case {
        const char* name;
        bool tlsKeyInside;
        const char* hardLinkTo;  // below the directory, to a key outside it
        bool refused;
    };
    const Case cases[] = {
        {"the TLS key inside", true, nullptr, true},
        {"a hard link to the signing key", false, "signing.pem", true},
        {"a hard link to the TLS key", false, "tls.key", true},
        {"the certificate alone inside", false, nullptr, false},
    };
    // Each case gets a directory tree of its own, so a key or link placed by one cannot cause the
    // refusal of the next.
    for (const auto& c : cases) {
        test::TempDir root;
        const fs::path site = root.Path() / "site";
        test::WriteFile(site / "a.bin", "12345");
        // The file holds a single word and no PEM text, so a refusal cannot depend on key material
        // being recognised in it.
        test::WriteFile(root.Path() / "signing.pem", "PRIVATE");
        // The certificate is public: serving it is fine.
        fs::copy_file(kTlsDir + "/server.pem", site / "server.pem");
        // The key lies either below the served directory or beside it. The name tls.key in the
        // second place is the one the hard link case refers to.
        const fs::path tlsKey = c.tlsKeyInside ? site / "tls" / "key.pem" : root.Path() / "tls.key";
        fs::create_directories(tlsKey.parent_path());
        fs::copy_file(kTlsDir + "/server.key", tlsKey);
        if (c.hardLinkTo != nullptr) {
            // The link sits two directories down under a harmless name, so neither a look at the
            // top level nor one at file names would find it.
            fs::create_directories(site / "deep" / "er");
            fs::create_hard_link(root.Path() / c.hardLinkTo, site / "deep" / "er" / "copy.bin");
        }
        TServeOptions options;
        options.Directory = site.string();
        options.KeyFiles = {(root.Path() / "signing.pem").string()};
        options.TlsCertificate = (site / "server.pem").string();
        options.TlsKey = tlsKey.string();
        if (!c.refused) {
            EXPECT_NO_THROW(TLaunchServer(options, Unsigned)) << c.name;
            continue;
        }
        try {
            TLaunchServer server(options, Unsigned);
            ADD_FAILURE() << c.name << ": started";
        } catch (const std::runtime_error& error) {
            const std::string text = error.what();
            // The message has to name the key as it was configured, not the link: for
            // deep/er/copy.bin it is the path of signing.pem or tls.key that must appear.
            const fs::path named = c.hardLinkTo != nullptr ? root.Path() / c.hardLinkTo : tlsKey;
            EXPECT_NE(text.find(named.string()), std::string::npos) << c.name << ": " << text;
            EXPECT_NE(text.find("where anyone could download it"), std::string::npos) << text;
        }
    }
}

// A link made after the start is found as the file is opened: that path
// gets 404, whatever it is named, and everything else is still served.
TEST(ServeKeysTest, AnswersNotFoundForAKeyLinkedInWhileServing) {
    test::TempDir root;
    const fs::path site = root.Path() / "site";
    test::WriteFile(site / "a.bin", "12345");
    test::WriteFile(root.Path() / "signing.pem", "PRIVATE");
    TServeOptions options;
    options.Directory = site.string();
    options.KeyFiles = {(root.Path() / "signing.pem").string()};
    TLaunchServer server(options, Unsigned);
    // The directory holds no key yet, so the check at the start passes; what follows has to be
    // caught per request.
    server.Start();

    // One link is named like a plain file and the other like a descriptor, so both ways of
    // answering are covered.
    fs::create_hard_link(root.Path() / "signing.pem", site / "copy.bin");
    fs::create_hard_link(root.Path() / "signing.pem", site / "copy.qeva.xml");
    for (const char* path : {"/copy.bin", "/copy.qeva.xml"}) {
        // Connection: close is needed because Exchange reads until the server ends the connection.
        // The nonce header makes the second request look like a launcher asking for a descriptor.
        const test::TAnswer answer = Exchange(server.Port(), std::string("GET ") + path +
                                                                 " HTTP/1.1\r\nHost: h\r\n"
                                                                 "Qeva-Nonce: 00ff\r\n"
                                                                 "Connection: close\r\n\r\n");
        EXPECT_EQ(answer.Status, 404) << path;
        // Searches everything that came back, headers included, so a 404 that still carried the
        // key would be noticed.
        EXPECT_EQ(answer.Raw.find("PRIVATE"), std::string::npos) << path;
    }
    // The links must not stop the server or block the rest of the directory: an ordinary file
    // still comes back complete.
    const test::TAnswer other =
        Exchange(server.Port(), "GET /a.bin HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(other.Status, 200);
    EXPECT_EQ(other.Body, "12345");
}

}  // namespace
}  // namespace qeva
