#include <fstream>

#include "support/TlsTestServer.h"

namespace qeva::test {

// The fixture writes the port of its server into Dir/server.port.
struct TlsTestServer::State {
    int port = -1;
    std::string reason;
};

TlsTestServer::TlsTestServer(std::string Dir) : state_(std::make_unique<State>()) {
    std::ifstream in(Dir + "/server.port");
    if (!(in >> state_->port) || state_->port <= 0) {
        state_->port = -1;
        state_->reason = "no TLS test server beside this test (" + Dir + "/server.port)";
    }
}

TlsTestServer::~TlsTestServer() = default;

bool TlsTestServer::Available() const {
    return state_->port > 0;
}
std::string TlsTestServer::Reason() const {
    return state_->reason;
}
int TlsTestServer::Port() const {
    return state_->port;
}

}  // namespace qeva::test
