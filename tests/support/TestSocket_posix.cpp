/*
 * Opens, accepts and uses blocking TCP sockets on the IPv4 loopback address. The two calls that
 * create a socket keep it in a UniqueFd until every step has succeeded, so an exception from Fail
 * closes it; Release then passes it to the caller, who has to Close it. Accept, Receive and
 * SendAll report failure by their return values and start again when a signal interrupts them.
 */
#include "support/TestSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "util/UniqueHandle_posix.h"

namespace qeva::test::socket {

namespace {

// Takes its text from errno, so call it directly after the call that failed.
[[noreturn]] void Fail(const char* What) {
    throw std::runtime_error(std::string(What) + ": " + std::strerror(errno));
}

sockaddr_in Loopback(int Port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(Port));
    return address;
}

}  // namespace

THandle ListenLoopback(int& Port) {
    // SOCK_CLOEXEC keeps a program started by a test from inheriting the socket and holding the
    // port open.
    UniqueFd owner(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!owner.Valid()) {
        Fail("socket");
    }
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    // Binding to port 0 makes the system choose; getsockname then overwrites address with the port
    // actually given, which is read below.
    if (::bind(owner.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(owner.Get(), 64) != 0 ||
        ::getsockname(owner.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Fail("listen on 127.0.0.1");
    }
    Port = ntohs(address.sin_port);
    return owner.Release();
}

THandle Accept(THandle Listener) {
    for (;;) {
        const int fd = ::accept4(static_cast<int>(Listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            return fd;
        }
        // Any error but an interruption ends the wait, so a server thread can leave its accept
        // loop.
        if (errno != EINTR) {
            return kInvalid;
        }
    }
}

THandle ConnectLoopback(int Port) {
    UniqueFd owner(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!owner.Valid()) {
        Fail("socket");
    }
    const sockaddr_in address = Loopback(Port);
    if (::connect(owner.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        Fail("connect to 127.0.0.1");
    }
    return owner.Release();
}

bool WaitReadable(THandle Socket, std::chrono::milliseconds Timeout) {
    // poll gives 0 on time-out alone; a hang-up or socket error also counts as readable. A
    // negative Timeout waits without limit.
    pollfd watched{static_cast<int>(Socket), POLLIN, 0};
    const int result = ::poll(&watched, 1, static_cast<int>(Timeout.count()));
    // An interrupted wait counts as ready: the caller's Receive decides.
    return result != 0;
}

std::size_t Receive(THandle Socket, char* Buffer, std::size_t Size) {
    for (;;) {
        const ssize_t got = ::recv(static_cast<int>(Socket), Buffer, Size, 0);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            return 0;
        }
    }
}

bool SendAll(THandle Socket, const char* Data, std::size_t Size) {
    while (Size > 0) {
        // MSG_NOSIGNAL makes a write to a departed peer fail with an error; otherwise SIGPIPE
        // would end the test process by default.
        const ssize_t sent = ::send(static_cast<int>(Socket), Data, Size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // send may take only a part: if 4 of 10 bytes went out, the next round offers the other 6.
        Data += sent;
        Size -= static_cast<std::size_t>(sent);
    }
    return true;
}

void Shutdown(THandle Socket) {
    ::shutdown(static_cast<int>(Socket), SHUT_RDWR);
}

void Close(THandle Socket) {
    ::close(static_cast<int>(Socket));
}

}  // namespace qeva::test::socket
