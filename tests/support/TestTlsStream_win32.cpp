/*
 * Refuses each request for a TLS acceptor, giving a fixed reason.
 */
#include "support/TestTlsStream.h"

namespace qeva::test {

std::unique_ptr<TlsAcceptor> TlsAcceptor::Create(const std::string&, std::string& Reason) {
    Reason = "the Windows build has no TLS server of its own";
    return nullptr;
}

}  // namespace qeva::test
