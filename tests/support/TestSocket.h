#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// The few socket calls the loopback test server needs (BSD sockets or
// Winsock). Every failure raises std::runtime_error.
namespace qeva::test::socket {

using THandle = std::intptr_t;
inline constexpr THandle kInvalid = -1;

// A socket listening on 127.0.0.1 at a port the system picks.
THandle ListenLoopback(int& Port);
// Blocks until a client connects; kInvalid when the listener was closed.
THandle Accept(THandle Listener);
// Connects to 127.0.0.1:Port (used to wake a blocked Accept).
THandle ConnectLoopback(int Port);
// Waits until Receive would not block (data, the end of the stream or an
// error) or Timeout has passed; true in the first case.
bool WaitReadable(THandle Socket, std::chrono::milliseconds Timeout);
// Bytes received, 0 at the end of the stream or on an error.
std::size_t Receive(THandle Socket, char* Buffer, std::size_t Size);
// False when the peer has gone.
bool SendAll(THandle Socket, const char* Data, std::size_t Size);
// Ends both directions, which wakes a thread blocked in Receive.
void Shutdown(THandle Socket);
void Close(THandle Socket);

}  // namespace qeva::test::socket
