#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/HttpClient.h"
#include "util/Proxy.h"

// One GET on a libcurl easy handle as every request of the launcher makes it:
// its options, the checks of the answer while it arrives (status, range,
// length, limit) and the failure it ends with. HttpClient runs one at a time,
// HttpPool many at once. Internal to util: it speaks libcurl's types, which
// only this layer links.
namespace qeva {

// What a request offers the server.
enum class THttpVersion {
    hv11,  // HTTP/1.1 only
    // HTTP/2 where TLS negotiates it (ALPN), else HTTP/1.1; plain http://
    // stays HTTP/1.1. (HTTP/2 from the first byte over plain http://, "prior
    // knowledge", is not offered: libcurl 7.88 fails every request after the
    // first on such a connection.)
    hv2OverTls,
};

// What every request of one client or pool carries.
struct THttpSettings {
    std::vector<std::pair<std::string, std::string>> Headers;
    std::chrono::milliseconds ConnectTimeout = HttpClient::kDefaultConnectTimeout;
    std::chrono::milliseconds StallTimeout = HttpClient::kDefaultStallTimeout;
    TTotalLimit TotalLimit = HttpClient::kDefaultTotalLimit;
    std::string CaFile;
    THttpVersion Version = THttpVersion::hv11;
    // libcurl's receive buffer of each request.
    long BufferSize = 128L * 1024;
};

// The proxy for a request, looked up again only for another scheme and host:
// a system setting may take a look-up.
class ProxyMemo {
  public:
    const TProxyChoice& For(const std::string& Url);

  private:
    std::string Key_;
    TProxyChoice Choice_;
};

// libcurl's global state is set up once for the process, before any handle.
// Raises EHttpClient.
void EnsureCurlInitialised();

class HttpTransfer {
  public:
    // Raises EHttpClient.
    HttpTransfer();
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    CURL* Easy() const { return Easy_.get(); }

    // PartLast of a request for the rest of a file, or for all of it.
    static constexpr std::uint64_t kToTheEnd = ~std::uint64_t{0};

    // Sets the handle up for a GET of Url from byte From on (see
    // HttpClient::GetFrom); the callbacks and Proxy must outlive the request.
    // AbortCheck may be null. With PartLast, only the bytes From to PartLast
    // are asked for, and only a 206 with exactly them is taken (Limit is
    // then their count). Raises EHttpClient.
    void Begin(const std::string& Url, std::uint64_t From, const TBodyLimit& Limit,
               const HttpClient::TStartEvent* OnStart, const HttpClient::TSink* Sink,
               const THttpSettings& Settings, const TProxyChoice& Proxy,
               const HttpClient::TAbortCheck* AbortCheck, std::uint64_t PartLast = kToTheEnd);
    // Ends the request that libcurl finished with Code (or that was taken
    // away from it): releases what it held and raises its failure, if any.
    void End(CURLcode Code);
    // The request is ended from outside; End then raises EHttpAborted.
    void MarkAborted() { Aborted_ = true; }
    // Whether a response head came, and over which HTTP version
    // (CURL_HTTP_VERSION_*); 0 before.
    long ResponseVersion() const;

  private:
    struct EasyDeleter {
        void operator()(CURL* Handle) const { curl_easy_cleanup(Handle); }
    };
    struct SlistDeleter {
        void operator()(curl_slist* List) const { curl_slist_free_all(List); }
    };

    static std::size_t OnBody(char* Data, std::size_t Size, std::size_t Count, void* User);
    static std::size_t OnHeader(char* Data, std::size_t Size, std::size_t Count, void* User);
    static int OnProgress(void* User, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    // Called by libcurl only while the request holds a connection; starts
    // the clock of the total limit at the first call.
    bool TotalLimitPassed();
    std::size_t Body(char* Data, std::size_t Bytes);
    void NoteHeader(std::string_view Line);
    bool CheckRange();
    bool CheckPartRange(long Code);
    bool IsPart() const { return PartLast_ != kToTheEnd; }
    bool CheckAnnouncedLength();
    void SetOptions(const std::string& Url, const THttpSettings& Settings);
    void SetProxyOptions(const TProxyChoice& Proxy);
    void BuildHeaderList(const THttpSettings& Settings);
    void ThrowIfFailed(CURLcode Code);

    std::unique_ptr<CURL, EasyDeleter> Easy_;
    std::unique_ptr<curl_slist, SlistDeleter> HeaderList_;
    const TProxyChoice* Proxy_ = nullptr;
    long BufferSize_ = 0;

    // Per request.
    const HttpClient::TSink* Sink_ = nullptr;
    const HttpClient::TStartEvent* OnStart_ = nullptr;
    const HttpClient::TAbortCheck* AbortCheck_ = nullptr;
    std::chrono::milliseconds ConnectTimeout_{0};
    std::chrono::milliseconds StallTimeout_{0};
    std::chrono::milliseconds TotalTimeout_{0};
    std::optional<std::chrono::steady_clock::time_point> TotalStart_;
    bool TotalExpired_ = false;
    // The offset asked for with a Range header (0: none) and the answer's
    // Content-Range, as far as they matter.
    std::uint64_t RangeFrom_ = 0;
    std::uint64_t PartLast_ = kToTheEnd;
    bool Started_ = false;
    std::string ContentRange_;
    bool RangeAccepted_ = false;
    bool RangeRefused_ = false;
    // Why a 206 was refused when its range itself fitted.
    std::string RangeError_;
    TBodyLimit Limit_;
    std::uint64_t Received_ = 0;
    std::string LimitError_;
    long Status_ = 0;
    bool BadStatus_ = false;
    bool Aborted_ = false;
    std::size_t HeaderBytes_ = 0;
    std::size_t Dropped_ = 0;
    std::exception_ptr SinkError_;
    char ErrorText_[CURL_ERROR_SIZE] = {};
};

}  // namespace qeva
