#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/Errors.h"

namespace qeva {

// Every failure of a request: connection, TLS, time-out, status other than 200.
class EHttpClient : public QevaError {
  public:
    using QevaError::QevaError;
    const char* ClassName() const override { return "EHttpClient"; }
};

// The request was ended because the abort check asked for it.
class EHttpAborted : public EHttpClient {
  public:
    using EHttpClient::EHttpClient;
    const char* ClassName() const override { return "EHttpAborted"; }
};

// A failure that a second try may not meet: the connection refused, reset or
// timed out, a body cut short, a gateway status (502, 503, 504). The class
// name stays that of the base, since log lines show it.
class EHttpTransient : public EHttpClient {
  public:
    using EHttpClient::EHttpClient;
};

// The server closed the connection without sending a status line.
class EHttpNoResponse : public EHttpTransient {
  public:
    using EHttpTransient::EHttpTransient;
};

// No server was reached for a reason a second try at once would meet too:
// the name was not resolved, or the TLS handshake failed. The class name
// stays that of the base, since log lines show it.
class EHttpUnreachable : public EHttpClient {
  public:
    using EHttpClient::EHttpClient;
};

// The response's body broke the bound set for the request.
class EHttpBodySize : public EHttpClient {
  public:
    using EHttpClient::EHttpClient;
    const char* ClassName() const override { return "EHttpBodySize"; }
};

// A 206 answer to a request for the rest of a file whose Content-Range does
// not fit what was asked for, or whose Content-Length does not fit its
// range, or a 416; nothing of its body was delivered.
class EHttpRangeMismatch : public EHttpClient {
  public:
    using EHttpClient::EHttpClient;
};

// The bound on the body of one request. A length the server announces that
// breaks it fails before the body is read; a body that grows past Size ends
// the transfer, and no byte beyond Size reaches the sink.
struct TBodyLimit {
    std::uint64_t Size = std::numeric_limits<std::uint64_t>::max();
    // True: the body must be exactly Size bytes (a file of a declared size);
    // false: at most Size bytes.
    bool Exact = false;

    static TBodyLimit AtMost(std::uint64_t Size) { return {Size, false}; }
    // A negative size, which no file has, counts as 0.
    static TBodyLimit Exactly(std::int64_t Size) {
        return {Size < 0 ? 0 : static_cast<std::uint64_t>(Size), true};
    }
};

// The time one request may take, from its first moment on a connection
// (waiting for one does not count) to its last byte: Base, and one second more
// for every BytesPerSecond bytes of a body whose size is known (a file's
// declared size, a part's length), so that a slow link that keeps moving is
// never cut off. A body bounded only from above gets Base alone. Base 0: no
// limit. Passing it fails the request as a time-out (EHttpTransient).
struct TTotalLimit {
    std::chrono::milliseconds Base{0};
    std::uint64_t BytesPerSecond = 0;

    std::chrono::milliseconds For(const TBodyLimit& Limit) const;
};

// The message of EHttpNoResponse.
inline constexpr const char* kNoStatusLineMessage = "Invalid protocol version in response: \"\"";

// An HTTP/1.1 GET client (http and https only). One object serves many
// requests one after another and keeps its connections open between them; it
// is used by one thread at a time.
//
// Requests go through the proxy that ProxyFor (util/Proxy.h) names.
// Only status 200 succeeds; redirections are not followed and fail with
// "Unexpected response status code: " + status. TLS peers and host names are
// verified against the system's trust store (or the file given to SetCaFile).
// Every failure raises EHttpClient (EHttpAborted for an abort, EHttpBodySize
// for a body that breaks the request's limit, EHttpTransient for a failure of
// the network or a gateway, EHttpNoResponse for a server that closed without
// answering).
class HttpClient {
  public:
    // Receives the response body piece by piece, only for status 200.
    using TSink = std::function<void(const char* Data, std::size_t Size)>;
    // Polled while a request runs (on every received piece and at least
    // every tenth of a second while nothing arrives); returning true ends the
    // request.
    using TAbortCheck = std::function<bool()>;

    static constexpr std::chrono::milliseconds kDefaultConnectTimeout{30000};
    static constexpr std::chrono::milliseconds kDefaultStallTimeout{60000};
    // A hundred files may share one slow link as streams, each with a
    // hundredth of it: 1 KiB/s per file keeps a link of 100 KiB/s safe, and
    // a file cut off at its limit is tried again from where it stopped.
    static constexpr TTotalLimit kDefaultTotalLimit{std::chrono::milliseconds(60000), 1024};

    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sent with every following request, in the order added, as "Name: Value"
    // (also with an empty value).
    void AddHeader(std::string Name, std::string Value);
    void ClearHeaders();

    void SetAbortCheck(TAbortCheck Check);
    // Time allowed to establish the connection (TCP and TLS).
    void SetConnectTimeout(std::chrono::milliseconds Timeout);
    // A request that receives no byte for this long fails.
    void SetStallTimeout(std::chrono::milliseconds Timeout);
    // A request that takes longer than this in all fails, however steadily
    // its bytes come.
    void SetTotalLimit(TTotalLimit Limit);
    // Trust only the certificates in this PEM file instead of the system's
    // store (tests with their own certificate authority).
    void SetCaFile(std::string Path);

    // The proxy a request for Url goes through ("scheme://host:port", with
    // no credentials), or empty text when it goes straight to the server.
    std::string ProxyNameFor(const std::string& Url);

    // The whole body in memory.
    std::string Get(const std::string& Url, const TBodyLimit& Limit = {});
    // The body handed to Sink as it arrives (only within Limit).
    void Get(const std::string& Url, const TSink& Sink);
    void Get(const std::string& Url, const TBodyLimit& Limit, const TSink& Sink);
    // Called once before the first byte of a body reaches the sink, with the
    // offset in the whole file where the body starts.
    using TStartEvent = std::function<void(std::uint64_t Offset)>;
    // The rest of a file of Limit's exact size from byte From on, for a
    // transfer that goes on where an earlier one stopped. From above 0 asks
    // with "Range: bytes=From-" and accepts a 206 whose Content-Range runs
    // from From to the file's end (and whose length, when announced, is that
    // of the rest), as well as a 200 with the whole file; OnStart tells which
    // came. A 206 that does not fit, and a 416, raise EHttpRangeMismatch.
    // From 0 is a plain Get.
    void GetFrom(const std::string& Url, std::uint64_t From, const TBodyLimit& Limit,
                 const TStartEvent& OnStart, const TSink& Sink);
    // The body written into Path (UTF-8), which is created or truncated before
    // the request is sent. On failure the file stays as far as it was written
    // (empty for a status other than 200).
    void GetToFile(const std::string& Url, const std::string& Path);

  private:
    struct State;
    std::unique_ptr<State> State_;
};

}  // namespace qeva
