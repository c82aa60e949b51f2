#include "util/HttpTransfer.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "util/HttpTls.h"

namespace qeva {

namespace {

// More than an error page needs.
constexpr std::size_t kMaxDroppedBody = 64 * 1024;

std::string Seconds(std::chrono::milliseconds Duration) {
    return std::to_string(std::max<long long>(1, (Duration.count() + 999) / 1000));
}

template <typename T>
void SetOption(CURL* Easy, CURLoption Option, T Value) {
    const CURLcode code = curl_easy_setopt(Easy, Option, Value);
    if (code != CURLE_OK) {
        throw EHttpClient(std::string("Unable to set up the HTTP request: ") +
                          curl_easy_strerror(code));
    }
}

long CurlVersionOption(THttpVersion Version) {
    switch (Version) {
        case THttpVersion::hv2OverTls:
            return CURL_HTTP_VERSION_2TLS;
        case THttpVersion::hv11:
            break;
    }
    return CURL_HTTP_VERSION_1_1;
}

}  // namespace

void EnsureCurlInitialised() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) {
        throw EHttpClient(std::string("Unable to initialise the HTTP library: ") +
                          curl_easy_strerror(result));
    }
}

const TProxyChoice& ProxyMemo::For(const std::string& Url) {
    const std::string key = SchemeOf(Url) + "://" + HostOf(Url);
    if (key != Key_) {
        Choice_ = ProxyFor(Url);
        Key_ = key;
    }
    return Choice_;
}

HttpTransfer::HttpTransfer() {
    EnsureCurlInitialised();
    Easy_.reset(curl_easy_init());
    if (!Easy_) {
        throw EHttpClient("Unable to create an HTTP connection handle");
    }
}

HttpTransfer::~HttpTransfer() = default;

void HttpTransfer::Begin(const std::string& Url, std::uint64_t From, const TBodyLimit& Limit,
                         const HttpClient::TStartEvent* OnStart, const HttpClient::TSink* Sink,
                         const THttpSettings& Settings, const TProxyChoice& Proxy,
                         const HttpClient::TAbortCheck* AbortCheck, std::uint64_t PartLast) {
    Sink_ = Sink;
    OnStart_ = OnStart;
    AbortCheck_ = AbortCheck && *AbortCheck ? AbortCheck : nullptr;
    Proxy_ = &Proxy;
    ConnectTimeout_ = Settings.ConnectTimeout;
    StallTimeout_ = Settings.StallTimeout;
    PartLast_ = PartLast;
    // Only a file of a known size can be asked for from a byte on.
    RangeFrom_ = Limit.Exact || IsPart() ? From : 0;
    Started_ = false;
    ContentRange_.clear();
    RangeAccepted_ = false;
    RangeRefused_ = false;
    RangeError_.clear();
    Limit_ = IsPart() ? TBodyLimit{PartLast - From + 1, true} : Limit;
    TotalTimeout_ = Settings.TotalLimit.For(Limit_);
    TotalStart_.reset();
    TotalExpired_ = false;
    Received_ = 0;
    LimitError_.clear();
    Status_ = 0;
    BadStatus_ = false;
    Aborted_ = false;
    HeaderBytes_ = 0;
    Dropped_ = 0;
    SinkError_ = nullptr;
    ErrorText_[0] = '\0';
    BuildHeaderList(Settings);
    SetOptions(Url, Settings);
    SetProxyOptions(Proxy);
}

void HttpTransfer::BuildHeaderList(const THttpSettings& Settings) {
    const auto append = [this](const std::string& Line) {
        curl_slist* next = curl_slist_append(HeaderList_.get(), Line.c_str());
        if (!next) {
            throw EHttpClient("Unable to set up the HTTP request headers");
        }
        static_cast<void>(HeaderList_.release());
        HeaderList_.reset(next);
    };
    HeaderList_.reset();
    for (const auto& [name, value] : Settings.Headers) {
        // libcurl drops a "Name:" line without a value; "Name;" is its form
        // for sending the header empty.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (IsPart()) {
        append("Range: bytes=" + std::to_string(RangeFrom_) + "-" + std::to_string(PartLast_));
    } else if (RangeFrom_ > 0) {
        append("Range: bytes=" + std::to_string(RangeFrom_) + "-");
    }
}

void HttpTransfer::SetOptions(const std::string& Url, const THttpSettings& Settings) {
    CURL* handle = Easy_.get();
    SetOption(handle, CURLOPT_URL, Url.c_str());
    // The path goes out as the caller built it: "." and ".." segments of a
    // file's name are not folded away.
    SetOption(handle, CURLOPT_PATH_AS_IS, 1L);
    SetOption(handle, CURLOPT_HTTPGET, 1L);
    SetOption(handle, CURLOPT_HTTP_VERSION, CurlVersionOption(Settings.Version));
    // Requests that may share an HTTP/2 connection wait for the first one to
    // learn whether it can, instead of each opening a connection of its own.
    // Plain http:// never can: waiting would cost a round trip for nothing.
    const bool mayShare = Settings.Version == THttpVersion::hv2OverTls && SchemeOf(Url) == "https";
    SetOption(handle, CURLOPT_PIPEWAIT, mayShare ? 1L : 0L);
    SetOption(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    SetOption(handle, CURLOPT_FOLLOWLOCATION, 0L);
    SetOption(handle, CURLOPT_NOSIGNAL, 1L);
    SetOption(handle, CURLOPT_HTTPHEADER, HeaderList_.get());
    SetOption(handle, CURLOPT_ERRORBUFFER, ErrorText_);
    // Larger than libcurl's 16 KiB: a body then arrives in a few large
    // pieces, each a system call less. libcurl takes it only while the
    // handle holds no buffer, which one that a request left may still do.
    if (BufferSize_ != Settings.BufferSize) {
        SetOption(handle, CURLOPT_BUFFERSIZE, Settings.BufferSize);
        BufferSize_ = Settings.BufferSize;
    }
    SetOption(handle, CURLOPT_WRITEFUNCTION, &HttpTransfer::OnBody);
    SetOption(handle, CURLOPT_WRITEDATA, static_cast<void*>(this));
    SetOption(handle, CURLOPT_HEADERFUNCTION, &HttpTransfer::OnHeader);
    SetOption(handle, CURLOPT_HEADERDATA, static_cast<void*>(this));
    SetOption(handle, CURLOPT_NOPROGRESS, 0L);
    SetOption(handle, CURLOPT_XFERINFOFUNCTION, &HttpTransfer::OnProgress);
    SetOption(handle, CURLOPT_XFERINFODATA, static_cast<void*>(this));
    SetOption(handle, CURLOPT_CONNECTTIMEOUT_MS,
              static_cast<long>(Settings.ConnectTimeout.count()));
    // Less than one byte per second over the whole window means nothing came.
    SetOption(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    SetOption(handle, CURLOPT_LOW_SPEED_TIME, std::stol(Seconds(Settings.StallTimeout)));
    SetOption(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    SetOption(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    SetOption(handle, CURLOPT_SSL_OPTIONS, HttpSslOptions());
    // Null would drop libcurl's own default, not restore it: an owner sets
    // its file before its first request.
    if (!Settings.CaFile.empty()) {
        SetOption(handle, CURLOPT_CAINFO, Settings.CaFile.c_str());
    }
}

void HttpTransfer::SetProxyOptions(const TProxyChoice& Proxy) {
    CURL* handle = Easy_.get();
    // The choice is made here alone: libcurl reads no variable of its own
    // (an empty proxy means none), so the log can name what is used.
    SetOption(handle, CURLOPT_PROXY, Proxy.Url.c_str());
    SetOption(handle, CURLOPT_NOPROXY, "");
    // The credentials go apart from the URL, so that none of libcurl's
    // messages about the URL can quote them.
    const bool named = !Proxy.User.empty() || !Proxy.Password.empty();
    if (Proxy.FromSystem && !named) {
        // A company proxy that asks who is there gets the user's logon,
        // where the system's security layer offers it.
        SetOption(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
        SetOption(handle, CURLOPT_PROXYUSERPWD, ":");
    } else {
        SetOption(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        SetOption(handle, CURLOPT_PROXYUSERNAME, named ? Proxy.User.c_str() : nullptr);
        SetOption(handle, CURLOPT_PROXYPASSWORD, named ? Proxy.Password.c_str() : nullptr);
    }
}

long HttpTransfer::ResponseVersion() const {
    if (HeaderBytes_ == 0) {
        return 0;
    }
    long version = 0;
    curl_easy_getinfo(Easy_.get(), CURLINFO_HTTP_VERSION, &version);
    return version;
}

std::size_t HttpTransfer::OnBody(char* Data, std::size_t Size, std::size_t Count, void* User) {
    return static_cast<HttpTransfer*>(User)->Body(Data, Size * Count);
}

std::size_t HttpTransfer::Body(char* Data, std::size_t Bytes) {
    if (Status_ == 0) {
        curl_easy_getinfo(Easy_.get(), CURLINFO_RESPONSE_CODE, &Status_);
    }
    // The body of a refused response must not reach the sink (a download
    // file stays empty after a redirect); a short one is read and dropped so
    // that the connection can serve the next request, a long one ends it.
    if (Status_ != 200 && !(Status_ == 206 && RangeAccepted_)) {
        BadStatus_ = true;
        Dropped_ += Bytes;
        return Dropped_ <= kMaxDroppedBody ? Bytes : 0;
    }
    if (Bytes > Limit_.Size - Received_) {
        LimitError_ = Limit_.Exact ? "The server sent more than the declared " +
                                         std::to_string(Limit_.Size) + " bytes."
                                   : "The server sent more than the " +
                                         std::to_string(Limit_.Size) + " bytes accepted.";
        return 0;
    }
    Received_ += Bytes;
    try {
        if (!Started_) {
            Started_ = true;
            if (OnStart_ != nullptr && *OnStart_) {
                (*OnStart_)(RangeAccepted_ ? RangeFrom_ : 0);
            }
        }
        (*Sink_)(Data, Bytes);
    } catch (...) {
        SinkError_ = std::current_exception();
        return 0;
    }
    if (Aborted_ || (AbortCheck_ != nullptr && (*AbortCheck_)())) {
        Aborted_ = true;
        return 0;
    }
    return Bytes;
}

// libcurl's own total time-out (CURLOPT_TIMEOUT_MS) would count the time a
// request of a pool waits for a connection too.
int HttpTransfer::OnProgress(void* User, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<HttpTransfer*>(User)->TotalLimitPassed() ? 1 : 0;
}

bool HttpTransfer::TotalLimitPassed() {
    if (TotalTimeout_.count() <= 0) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!TotalStart_) {
        TotalStart_ = now;
    }
    TotalExpired_ = TotalExpired_ || now - *TotalStart_ >= TotalTimeout_;
    return TotalExpired_;
}

std::size_t HttpTransfer::OnHeader(char* Data, std::size_t Size, std::size_t Count, void* User) {
    auto& transfer = *static_cast<HttpTransfer*>(User);
    const std::size_t bytes = Size * Count;
    transfer.HeaderBytes_ += bytes;
    const bool headEnds =
        (bytes == 2 && Data[0] == '\r' && Data[1] == '\n') || (bytes == 1 && Data[0] == '\n');
    if (!headEnds) {
        transfer.NoteHeader(std::string_view(Data, bytes));
        return bytes;
    }
    return transfer.CheckRange() && transfer.CheckAnnouncedLength() ? bytes : 0;
}

// Keeps the one header the request needs beyond what libcurl reads.
void HttpTransfer::NoteHeader(std::string_view Line) {
    constexpr std::string_view kName = "content-range:";
    if (Line.substr(0, 5) == "HTTP/") {
        ContentRange_.clear();
        return;
    }
    if ((RangeFrom_ == 0 && !IsPart()) || Line.size() < kName.size() || Line.size() > 200) {
        return;
    }
    for (std::size_t i = 0; i < kName.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(Line[i])) != kName[i]) {
            return;
        }
    }
    Line.remove_prefix(kName.size());
    while (!Line.empty() && (Line.front() == ' ' || Line.front() == '\t')) {
        Line.remove_prefix(1);
    }
    while (!Line.empty() && std::isspace(static_cast<unsigned char>(Line.back())) != 0) {
        Line.remove_suffix(1);
    }
    ContentRange_.assign(Line);
}

// Once the head of a response is complete: a 206 is taken only as the exact
// rest that was asked for, and the limit then bounds that rest. False
// (nothing of the body is read) for a 206 that does not fit.
bool HttpTransfer::CheckRange() {
    long code = 0;
    curl_easy_getinfo(Easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    if (IsPart()) {
        return CheckPartRange(code);
    }
    if (code != 206 || RangeFrom_ == 0 || !Limit_.Exact) {
        return true;
    }
    const std::string expected = "bytes " + std::to_string(RangeFrom_) + "-" +
                                 std::to_string(Limit_.Size - 1) + "/" +
                                 std::to_string(Limit_.Size);
    if (RangeFrom_ >= Limit_.Size || ContentRange_ != expected) {
        RangeRefused_ = true;
        return false;
    }
    RangeAccepted_ = true;
    Limit_ = TBodyLimit::Exactly(static_cast<std::int64_t>(Limit_.Size - RangeFrom_));
    return true;
}

// A part is taken only as exactly the bytes asked for, of a file at least
// that long; a whole file instead (a server that ignores ranges) is not
// read at all, since the caller would rather ask for the whole file itself.
bool HttpTransfer::CheckPartRange(long Code) {
    if (Code == 200) {
        RangeRefused_ = true;
        RangeError_ = "The server answered with the whole file instead of a part.";
        return false;
    }
    if (Code != 206) {
        return true;
    }
    const std::string expected =
        "bytes " + std::to_string(RangeFrom_) + "-" + std::to_string(PartLast_) + "/";
    const std::string_view total =
        std::string_view(ContentRange_).substr(std::min(expected.size(), ContentRange_.size()));
    const bool totalFits =
        total == "*" || (!total.empty() && total.size() <= 19 &&
                         total.find_first_not_of("0123456789") == std::string_view::npos &&
                         std::stoull(std::string(total)) > PartLast_);
    if (ContentRange_.compare(0, expected.size(), expected) != 0 || !totalFits) {
        RangeRefused_ = true;
        return false;
    }
    RangeAccepted_ = true;
    return true;
}

// Once the head of a response is complete: false when the length it
// announces breaks the limit, so that not a byte of the body is read.
bool HttpTransfer::CheckAnnouncedLength() {
    long code = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(Easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    if ((code != 200 && !(code == 206 && RangeAccepted_)) ||
        curl_easy_getinfo(Easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0) {
        return true;
    }
    const auto announced = static_cast<std::uint64_t>(length);
    if (Limit_.Exact ? announced == Limit_.Size : announced <= Limit_.Size) {
        return true;
    }
    if (RangeAccepted_) {
        // A part whose length disagrees with its own range is no part to
        // build on; the whole file may still be served right.
        RangeRefused_ = true;
        RangeError_ = "The server announced " + std::to_string(announced) +
                      " bytes for the range " + ContentRange_ + ".";
        return false;
    }
    LimitError_ = Limit_.Exact
                      ? "The server announced " + std::to_string(announced) +
                            " bytes instead of the declared " + std::to_string(Limit_.Size) + "."
                      : "The server announced " + std::to_string(announced) +
                            " bytes, more than the " + std::to_string(Limit_.Size) + " accepted.";
    return false;
}

void HttpTransfer::End(CURLcode Code) {
    // The header list dies with the request; the handle must not keep
    // pointing at it, nor at the callers' callbacks.
    curl_easy_setopt(Easy_.get(), CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    HeaderList_.reset();
    Sink_ = nullptr;
    OnStart_ = nullptr;
    AbortCheck_ = nullptr;
    ThrowIfFailed(Code);
}

void HttpTransfer::ThrowIfFailed(CURLcode Code) {
    if (SinkError_) {
        std::rethrow_exception(SinkError_);
    }
    if (!LimitError_.empty()) {
        throw EHttpBodySize(LimitError_);
    }
    if (RangeRefused_) {
        throw EHttpRangeMismatch(
            !RangeError_.empty()
                ? RangeError_
                : "The server sent another part of the file than asked for: " +
                      (ContentRange_.empty() ? std::string("no range") : ContentRange_));
    }
    if (Aborted_) {
        throw EHttpAborted("The transfer was aborted");
    }
    if (TotalExpired_ && Code != CURLE_OK) {
        throw EHttpTransient("No complete answer within " + Seconds(TotalTimeout_) + " seconds");
    }
    long responseStatus = 0;
    curl_easy_getinfo(Easy_.get(), CURLINFO_RESPONSE_CODE, &responseStatus);
    const bool expected = responseStatus == 200 || (responseStatus == 206 && RangeAccepted_);
    if (BadStatus_ || (Code == CURLE_OK && !expected)) {
        const std::string message =
            "Unexpected response status code: " + std::to_string(responseStatus);
        // A server that cannot serve the rest asked for may serve the whole.
        if (responseStatus == 416 && (RangeFrom_ > 0 || IsPart())) {
            throw EHttpRangeMismatch(message);
        }
        // A gateway or an overloaded server says so with these.
        if (responseStatus == 502 || responseStatus == 503 || responseStatus == 504) {
            throw EHttpTransient(message);
        }
        throw EHttpClient(message);
    }
    if (Code == CURLE_OK) {
        // A body without an announced length ended short of the declared size.
        if (Limit_.Exact && Received_ != Limit_.Size) {
            throw EHttpBodySize("The server sent " + std::to_string(Received_) +
                                " bytes instead of the declared " + std::to_string(Limit_.Size) +
                                ".");
        }
        return;
    }
    // Nothing at all came back: the server closed (or reset) the connection
    // instead of answering.
    if (Code == CURLE_GOT_NOTHING || (Code == CURLE_RECV_ERROR && HeaderBytes_ == 0)) {
        throw EHttpNoResponse(kNoStatusLineMessage);
    }
    if (Code == CURLE_OPERATION_TIMEDOUT) {
        curl_off_t connected = 0;
        curl_easy_getinfo(Easy_.get(), CURLINFO_CONNECT_TIME_T, &connected);
        if (connected == 0) {
            throw EHttpTransient("Unable to connect within " + Seconds(ConnectTimeout_) +
                                 " seconds");
        }
        throw EHttpTransient("No data received for " + Seconds(StallTimeout_) + " seconds");
    }
    // libcurl's own text may quote the proxy setting; its text for the code
    // alone never does.
    const std::string message =
        ErrorText_[0] != '\0' ? WithoutProxySecrets(ErrorText_, *Proxy_, curl_easy_strerror(Code))
                              : std::string(curl_easy_strerror(Code));
    // Refused, reset or cut off: the network's doing, not the server's
    // answer. Over HTTP/2 a stream the server reset, or a connection it
    // ended with an error, is the same.
    if (Code == CURLE_COULDNT_CONNECT || Code == CURLE_RECV_ERROR || Code == CURLE_SEND_ERROR ||
        Code == CURLE_PARTIAL_FILE || Code == CURLE_HTTP2_STREAM || Code == CURLE_HTTP2) {
        throw EHttpTransient(message);
    }
    if (Code == CURLE_COULDNT_RESOLVE_HOST || Code == CURLE_COULDNT_RESOLVE_PROXY ||
        Code == CURLE_SSL_CONNECT_ERROR || Code == CURLE_PEER_FAILED_VERIFICATION) {
        throw EHttpUnreachable(message);
    }
    throw EHttpClient(message);
}

}  // namespace qeva
