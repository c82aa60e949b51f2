#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "util/HttpClient.h"

namespace qeva {

struct TPoolRequest;

// Many GETs at once (http and https only) through one set of connections,
// driven by a thread of its own: where TLS negotiates HTTP/2 the requests
// travel as streams of one connection (a few when the server allows fewer
// streams than are asked for), else they take turns on at most
// kMaxConnectionsPerServer kept-alive HTTP/1.1 connections to each server.
// Requests beyond what the connections can carry wait inside the pool.
//
// Each request is what HttpClient::GetFrom makes of it: the same headers,
// proxy, TLS checks, status, range and length checks, and the same failures,
// raised as the same EHttpClient classes. The thread is started by the first
// request: a pool that never fetches costs nothing.
class HttpPool {
  public:
    using TSink = HttpClient::TSink;
    using TStartEvent = HttpClient::TStartEvent;
    // Called once for every request that Start accepted, on the pool's
    // thread, after its last body piece: with nothing when the whole body
    // arrived, else the failure (an EHttpClient, or what the sink or OnStart
    // raised). It must not throw, nor block for long: every transfer waits
    // while it runs.
    using TDoneEvent = std::function<void(std::exception_ptr Failure)>;
    using TId = std::uint64_t;

    static constexpr int kMaxConnectionsPerServer = 10;
    // Streams of one HTTP/2 connection at once (fewer when the server says).
    static constexpr int kMaxStreamsPerConnection = 100;

    HttpPool();
    // Ends the requests still running (each with EHttpAborted) and the
    // thread.
    ~HttpPool();
    HttpPool(const HttpPool&) = delete;
    HttpPool& operator=(const HttpPool&) = delete;

    // Before the first Start, as HttpClient's.
    void SetConnectTimeout(std::chrono::milliseconds Timeout);
    void SetStallTimeout(std::chrono::milliseconds Timeout);
    void SetTotalLimit(TTotalLimit Limit);
    void SetCaFile(std::string Path);

    // Any thread: queues a GET of Url from byte From on, as
    // HttpClient::GetFrom. OnStart and Sink run on the pool's thread, and
    // OnDone after them. Raises EHttpClient when the pool cannot take it (then
    // no event follows).
    TId Start(const std::string& Url, std::uint64_t From, const TBodyLimit& Limit,
              TStartEvent OnStart, TSink Sink, TDoneEvent OnDone);
    // Any thread: queues a GET of the bytes First to Last (inclusive) of Url,
    // asked for with "Range: bytes=First-Last". Only a 206 that carries
    // exactly those bytes is taken; a 200 (a server that does not serve
    // parts), a 416 or another range end it with EHttpRangeMismatch before a
    // byte reaches Sink. Otherwise as Start.
    TId StartPart(const std::string& Url, std::uint64_t First, std::uint64_t Last, TSink Sink,
                  TDoneEvent OnDone);
    // Any thread: ends the request soon, with EHttpAborted, unless it has
    // ended already. Its OnDone still comes (once).
    void Cancel(TId Id);

    // What the answers so far tell of the servers: nothing yet, each
    // connection carries one request at a time, or one carries many.
    enum class TMultiplexing { mxUnknown, mxSerial, mxStreams };
    TMultiplexing Multiplexing() const;

  private:
    struct State;
    TId Queue(std::unique_ptr<TPoolRequest> Request);
    std::unique_ptr<State> State_;
};

}  // namespace qeva
