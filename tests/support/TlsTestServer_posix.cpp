/*
 * Runs an HTTPS server inside the test process on a port the system picks. The constructor binds
 * the port first and then accepts on a thread of its own, so the port is known as soon as it
 * returns. If set-up fails, no thread starts, and port stays -1 with the reason set.
 */
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "support/TlsTestServer.h"

namespace qeva::test {

struct TlsTestServer::State {
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = -1;
    std::string reason;
};

TlsTestServer::TlsTestServer(std::string Dir) : State_(std::make_unique<State>()) {
    State& s = *State_;
    if (!std::filesystem::exists(Dir + "/server.pem")) {
        s.reason = "no test certificates in " + Dir;
        return;
    }
    s.server = std::make_unique<httplib::SSLServer>((Dir + "/server.pem").c_str(),
                                                    (Dir + "/server.key").c_str());
    s.server->Get("/d.xml", [](const httplib::Request&, httplib::Response& Response) {
        Response.set_content(kBody, "application/xml");
    });
    s.port = s.server->bind_to_any_port("127.0.0.1");
    // A certificate or key that did not load shows up here as an invalid server, even if a port
    // was bound.
    if (!s.server->is_valid() || s.port <= 0) {
        s.reason = "cannot start a TLS server with the certificates in " + Dir;
        s.port = -1;
        return;
    }
    // The socket listens from here on; clients may connect at once.
    s.thread = std::thread([&s] { s.server->listen_after_bind(); });
}

TlsTestServer::~TlsTestServer() {
    State& s = *State_;
    if (s.thread.joinable()) {
        // stop() only reaches a server whose accept loop has begun.
        while (!s.server->is_running()) {
            std::this_thread::yield();
        }
        s.server->stop();
        // The thread uses the server inside State, so it has to end before State_ is destroyed.
        s.thread.join();
    }
}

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
