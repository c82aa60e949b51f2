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

// The server closed the connection without sending a status line. The class
// name stays that of the base, since log lines show it.
class EHttpNoResponse : public EHttpClient {
  public:
    using EHttpClient::EHttpClient;
};

// The response's body broke the bound set for the request.
class EHttpBodySize : public EHttpClient {
  public:
    using EHttpClient::EHttpClient;
    const char* ClassName() const override { return "EHttpBodySize"; }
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

// The message of EHttpNoResponse.
inline constexpr const char* kNoStatusLineMessage = "Invalid protocol version in response: \"\"";

// An HTTP/1.1 GET client (http and https only). One object serves many
// requests one after another and keeps its connections open between them; it
// is used by one thread at a time.
//
// Only status 200 succeeds; redirections are not followed and fail with
// "Unexpected response status code: " + status. TLS peers and host names are
// verified against the system's trust store (or the file given to SetCaFile).
// Every failure raises EHttpClient (EHttpAborted for an abort, EHttpBodySize
// for a body that breaks the request's limit, EHttpNoResponse for a server
// that closed without answering).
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
    // Trust only the certificates in this PEM file instead of the system's
    // store (tests with their own certificate authority).
    void SetCaFile(std::string Path);

    // The whole body in memory.
    std::string Get(const std::string& Url, const TBodyLimit& Limit = {});
    // The body handed to Sink as it arrives (only within Limit).
    void Get(const std::string& Url, const TSink& Sink);
    void Get(const std::string& Url, const TBodyLimit& Limit, const TSink& Sink);
    // The body written into Path (UTF-8), which is created or truncated before
    // the request is sent. On failure the file stays as far as it was written
    // (empty for a status other than 200).
    void GetToFile(const std::string& Url, const std::string& Path);

  private:
    struct State;
    std::unique_ptr<State> State_;
};

}  // namespace qeva
