/*
 * Finds a TLS server that runs outside this process by reading its port from a file, once, in the
 * constructor.
 */
#include <fstream>

#include "support/TlsTestServer.h"

namespace qeva::test {

// The fixture writes the port of its server into Dir/server.port.
struct TlsTestServer::State {
    int port = -1;
    std::string reason;
};

TlsTestServer::TlsTestServer(std::string Dir) : State_(std::make_unique<State>()) {
    std::ifstream in(Dir + "/server.port");
    // Text that is no number makes the extraction store 0, so port is set back to -1, as for a
    // missing file.
    if (!(in >> State_->port) || State_->port <= 0) {
        State_->port = -1;
        State_->reason = "no TLS test server beside this test (" + Dir + "/server.port)";
    }
}

TlsTestServer::~TlsTestServer() = default;

bool TlsTestServer::Available() const {
    return State_->port > 0;
}
std::string TlsTestServer::Reason() const {
    return State_->reason;
}
int TlsTestServer::Port() const {
    return State_->port;
}

}  // namespace qeva::test
