/*
 * Plays one raw HTTP request against a loopback server. A second thread sends while the calling
 * thread collects bytes until the server closes; status and body are then cut out of the collected
 * text.
 */
#include "ServeExchange.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <thread>

#include "support/TestSocket.h"

namespace qeva::test {

TAnswer Exchange(int Port, const std::string& Request) {
    namespace sk = test::socket;
    struct Closer {
        sk::THandle handle;
        ~Closer() { sk::Close(handle); }
    } connection{sk::ConnectLoopback(Port)};
    // A server that never answers fails the test instead of hanging it.
    const timeval limit{30, 0};
    setsockopt(static_cast<int>(connection.handle), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(static_cast<int>(connection.handle), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string received;
    {
        // Declared inside the block, so the thread is joined at its end, before the connection is
        // closed.
        std::jthread sender(
            [&] { sk::SendAll(connection.handle, Request.data(), Request.size()); });
        char buffer[16384];
        while (const std::size_t got = sk::Receive(connection.handle, buffer, sizeof buffer)) {
            received.append(buffer, got);
        }
        // Wakes a sender still blocked on a server that has stopped reading; without it the join
        // could wait for the send timeout.
        sk::Shutdown(connection.handle);
    }
    TAnswer answer;
    answer.Raw = received;
    if (received.starts_with("HTTP/1.") && received.size() >= 12) {
        // In "HTTP/1.1 404" the code is the three characters from offset 9, hence the minimum of
        // 12.
        answer.Status = std::atoi(received.substr(9, 3).c_str());
    }
    const std::size_t end = received.find("\r\n\r\n");
    if (end != std::string::npos) {
        answer.Body = received.substr(end + 4);
    }
    return answer;
}

}  // namespace qeva::test
