#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "support/TestSocket.h"

// The server side of TLS for the tests' own servers, with the certificates
// the build makes for the tests (tests/support/TestCertificates.cmake) and
// ALPN that offers "h2" alone. Natively OpenSSL; the Windows build has none,
// and there Create says why.
namespace qeva::test {

// One accepted connection after its handshake.
class TlsStream {
  public:
    virtual ~TlsStream() = default;
    // As socket::WaitReadable, counting what TLS holds already.
    virtual bool WaitReadable(std::chrono::milliseconds Timeout) = 0;
    // Bytes received, 0 at the end of the stream or on an error.
    virtual std::size_t Receive(char* Buffer, std::size_t Size) = 0;
    // False when the peer has gone.
    virtual bool SendAll(const char* Data, std::size_t Size) = 0;
};

class TlsAcceptor {
  public:
    // Null, with Reason set, where there is no TLS or no certificate in Dir.
    static std::unique_ptr<TlsAcceptor> Create(const std::string& Dir, std::string& Reason);
    virtual ~TlsAcceptor() = default;
    // The handshake on an accepted socket (which stays the caller's); null
    // when it fails.
    virtual std::unique_ptr<TlsStream> Accept(socket::THandle Client) = 0;
};

}  // namespace qeva::test
