#pragma once

#include <memory>
#include <string>

namespace qeva::test {

// A TLS server on the loopback interface for the HTTPS tests. Its certificate
// names DNS:localhost and is signed by a certificate authority that only the
// tests trust. It answers "/d.xml" with kTlsTestBody (and Content-Length).
//
// Natively it runs in this process. The Windows build has no TLS server of
// its own, so there a server started beside the test (a ctest fixture on the
// Linux host) is used; without one, Available() is false.
class TlsTestServer {
  public:
    static constexpr const char* kBody = "<secure/>";

    // Dir: where the certificates (and the fixture's port file) are.
    explicit TlsTestServer(std::string Dir);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    bool Available() const;
    // Why it is not available.
    std::string Reason() const;
    int Port() const;

  private:
    struct State;
    std::unique_ptr<State> State_;
};

}  // namespace qeva::test
