#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qeva::publish {

// What the HTTP library does not bound for a connection: the time to send a
// request's headers, counted from the connection's start or the previous
// answer rather than from the last byte, and the connections from one
// address. Told of every connection's start, each request's arrival and
// answer and its close, from any of the serving threads; a connection out of
// time is shut down (never closed: its descriptor stays the library's until
// it reports the close).
class TConnectionWatch {
  public:
    struct TOptions {
        std::chrono::seconds HeaderTime{5};
        std::chrono::seconds KeepAliveTime{10};
        unsigned MaxPerAddress = 0;  // 0: no cap; loopback addresses never
        // One line for each connection shut down or refused.
        std::function<void(const std::string& Line)> Log;
    };
    struct TConnection;

    explicit TConnectionWatch(TOptions Options);
    ~TConnectionWatch();
    TConnectionWatch(const TConnectionWatch&) = delete;
    TConnectionWatch& operator=(const TConnectionWatch&) = delete;

    // Whether a client at this address may open one more connection.
    bool MayAccept(const sockaddr* Address, socklen_t Length);
    // A connection accepted on Fd; its record lives until Closed.
    TConnection* Opened(int Fd, const sockaddr* Address, socklen_t Length);
    // A request's headers arrived: its time limit ends. Returns how many
    // requests the connection has made, this one included.
    unsigned RequestArrived(TConnection* Connection);
    // The answer went out: the next request's time starts.
    void AnswerSent(TConnection* Connection);
    // The library is about to close Fd.
    void Closed(TConnection* Connection);

  private:
    using TClock = std::chrono::steady_clock;
    void SetDeadline(TConnection& Connection, TClock::time_point Deadline);
    void Watch(const std::stop_token& Stop);

    TOptions Options_;
    std::mutex Lock_;
    std::condition_variable_any Changed_;
    std::multimap<TClock::time_point, TConnection*> Deadlines_;
    std::map<std::string, unsigned> PerAddress_;
    std::jthread Timer_;
};

// Whether a client address is one of this machine's loopback addresses
// (127.0.0.0/8, ::1, or 127.x mapped into IPv6).
bool IsLoopbackAddress(const sockaddr* Address, socklen_t Length);

}  // namespace qeva::publish
