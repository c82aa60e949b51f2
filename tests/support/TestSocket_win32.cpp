/*
 * Does the loopback TCP work through Winsock, which the two socket-creating calls start on first
 * use. The other calls rely on that, as they work on handles those two or Accept returned.
 * Creation errors are thrown with the Winsock error number, while Accept and the transfer calls
 * report failure by their return values. Each handle is the SOCKET value itself, and its holder
 * has to Close it.
 */
#include "support/TestSocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace qeva::test::socket {

namespace {

// Reads the calling thread's last Winsock error, so no other Winsock call may come between the
// failure and this one.
[[noreturn]] void Fail(const char* What) {
    throw std::runtime_error(std::string(What) + ": Winsock error " +
                             std::to_string(WSAGetLastError()));
}

// Winsock stays started for the rest of the test process.
void EnsureStarted() {
    // Both are static so that the start-up runs once, even with several threads, and a failure is
    // remembered: later callers throw the same code. WSAStartup returns its error directly, so
    // WSAGetLastError is not used.
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        WSADATA data;
        result = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (result != 0) {
        throw std::runtime_error("WSAStartup failed: " + std::to_string(result));
    }
}

sockaddr_in Loopback(int Port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(Port));
    return address;
}

// THandle is signed and SOCKET unsigned, but both are pointer-sized, so the casts lose no bits.
SOCKET Raw(THandle Socket) {
    return static_cast<SOCKET>(Socket);
}

}  // namespace

THandle ListenLoopback(int& Port) {
    EnsureStarted();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        Fail("socket");
    }
    sockaddr_in address = Loopback(0);
    int length = sizeof address;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s, 64) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // closesocket can replace the last error, so the code of the failed call is kept across it
        // for Fail to report.
        const int saved = WSAGetLastError();
        ::closesocket(s);
        WSASetLastError(saved);
        Fail("listen on 127.0.0.1");
    }
    Port = ntohs(address.sin_port);
    return static_cast<THandle>(s);
}

THandle Accept(THandle Listener) {
    const SOCKET s = ::accept(Raw(Listener), nullptr, nullptr);
    // Translates the Winsock marker explicitly, so callers compare with kInvalid alone.
    return s == INVALID_SOCKET ? kInvalid : static_cast<THandle>(s);
}

THandle ConnectLoopback(int Port) {
    EnsureStarted();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        Fail("socket");
    }
    const sockaddr_in address = Loopback(Port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int saved = WSAGetLastError();
        ::closesocket(s);
        WSASetLastError(saved);
        Fail("connect to 127.0.0.1");
    }
    return static_cast<THandle>(s);
}

bool WaitReadable(THandle Socket, std::chrono::milliseconds Timeout) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Raw(Socket), &readable);
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us. Winsock
    // ignores the first argument of select, hence the 0 below.
    timeval wait{static_cast<long>(Timeout.count() / 1000),
                 static_cast<long>(Timeout.count() % 1000 * 1000)};
    // A failed wait counts as ready: the caller's Receive decides.
    return ::select(0, &readable, nullptr, nullptr, &wait) != 0;
}

std::size_t Receive(THandle Socket, char* Buffer, std::size_t Size) {
    const int got = ::recv(Raw(Socket), Buffer, static_cast<int>(Size), 0);
    // recv gives SOCKET_ERROR, a negative value, on failure; it is folded into the 0 that marks
    // the end of the stream.
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool SendAll(THandle Socket, const char* Data, std::size_t Size) {
    while (Size > 0) {
        const int sent = ::send(Raw(Socket), Data, static_cast<int>(Size), 0);
        if (sent == SOCKET_ERROR) {
            return false;
        }
        // Moves past what was accepted, since one send may take less than Size.
        Data += sent;
        Size -= static_cast<std::size_t>(sent);
    }
    return true;
}

void Shutdown(THandle Socket) {
    ::shutdown(Raw(Socket), SD_BOTH);
}

void Close(THandle Socket) {
    ::closesocket(Raw(Socket));
}

}  // namespace qeva::test::socket
