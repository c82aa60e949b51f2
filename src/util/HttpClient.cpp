#include "util/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>

#include "util/HttpTls.h"
#include "util/Proxy.h"

namespace qeva {

namespace {

// More than an error page needs.
constexpr std::size_t kMaxDroppedBody = 64 * 1024;

// libcurl's global state is set up once for the process, before any handle.
void EnsureCurlInitialised() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) {
        throw EHttpClient(std::string("Unable to initialise the HTTP library: ") +
                          curl_easy_strerror(result));
    }
}

struct SlistDeleter {
    void operator()(curl_slist* List) const { curl_slist_free_all(List); }
};
using UniqueSlist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
    void operator()(CURL* Handle) const { curl_easy_cleanup(Handle); }
};
using UniqueEasy = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
    void operator()(CURLM* Handle) const { curl_multi_cleanup(Handle); }
};
using UniqueMulti = std::unique_ptr<CURLM, MultiDeleter>;

// How long a request waits for the network before it looks at the abort
// check again: a cancel must not wait for libcurl's once-a-second progress
// call on a connection that sends nothing.
constexpr int kAbortPollMs = 100;

}  // namespace

struct HttpClient::State {
    // The multi handle holds the connections kept open between requests.
    UniqueMulti multi;
    UniqueEasy easy;

    // The steps of one request, in order.
    void BeginRequest(const TBodyLimit& Limit, const TSink& Sink, std::uint64_t From,
                      const TStartEvent* OnStart);
    UniqueSlist HeaderList() const;
    void SetRequestOptions(const std::string& Url, curl_slist* HeaderLines);
    // Runs the request to its end like curl_easy_perform, but wakes at least
    // every kAbortPollMs to ask the abort check.
    CURLcode Perform();
    const TProxyChoice& ProxyChoiceFor(const std::string& Url);
    void SetProxyOptions(const std::string& Url);
    void EndRequest();
    // Raises the request's failure, if any, in the order the causes take
    // precedence.
    void ThrowIfFailed(CURLcode Code);

    std::vector<std::pair<std::string, std::string>> headers;
    TAbortCheck abortCheck;
    std::chrono::milliseconds connectTimeout = kDefaultConnectTimeout;
    std::chrono::milliseconds stallTimeout = kDefaultStallTimeout;
    std::string caFile;
    // The proxy of the last request, found again only for another server:
    // a system setting may take a look-up.
    std::string proxyKey;
    TProxyChoice proxyChoice;

    // Per request.
    const TSink* sink = nullptr;
    // The offset asked for with a Range header (0: none) and the answer's
    // Content-Range, as far as they matter.
    std::uint64_t rangeFrom = 0;
    const TStartEvent* onStart = nullptr;
    bool started = false;
    std::string contentRange;
    bool rangeAccepted = false;
    bool rangeRefused = false;
    // Why a 206 was refused when its range itself fitted.
    std::string rangeError;
    TBodyLimit limit;
    std::uint64_t received = 0;
    std::string limitError;
    long status = 0;
    bool badStatus = false;
    bool aborted = false;
    std::size_t headerBytes = 0;
    std::size_t dropped = 0;
    std::exception_ptr sinkError;
    char errorText[CURL_ERROR_SIZE] = {};

    static std::size_t OnBody(char* Data, std::size_t Size, std::size_t Count, void* User) {
        auto& state = *static_cast<State*>(User);
        const std::size_t bytes = Size * Count;
        if (state.status == 0) {
            curl_easy_getinfo(state.easy.get(), CURLINFO_RESPONSE_CODE, &state.status);
        }
        // The body of a refused response must not reach the sink (a download
        // file stays empty after a redirect); a short one is read and dropped
        // so that the connection can serve the next request, a long one ends
        // it.
        if (state.status != 200 && !(state.status == 206 && state.rangeAccepted)) {
            state.badStatus = true;
            state.dropped += bytes;
            return state.dropped <= kMaxDroppedBody ? bytes : 0;
        }
        if (bytes > state.limit.Size - state.received) {
            state.limitError = state.limit.Exact
                                   ? "The server sent more than the declared " +
                                         std::to_string(state.limit.Size) + " bytes."
                                   : "The server sent more than the " +
                                         std::to_string(state.limit.Size) + " bytes accepted.";
            return 0;
        }
        state.received += bytes;
        try {
            if (!state.started) {
                state.started = true;
                if (state.onStart != nullptr && *state.onStart) {
                    (*state.onStart)(state.rangeAccepted ? state.rangeFrom : 0);
                }
            }
            (*state.sink)(Data, bytes);
        } catch (...) {
            state.sinkError = std::current_exception();
            return 0;
        }
        if (state.abortCheck && state.abortCheck()) {
            state.aborted = true;
            return 0;
        }
        return bytes;
    }

    static std::size_t OnHeader(char* Data, std::size_t Size, std::size_t Count, void* User) {
        auto& state = *static_cast<State*>(User);
        const std::size_t bytes = Size * Count;
        state.headerBytes += bytes;
        const bool headEnds =
            (bytes == 2 && Data[0] == '\r' && Data[1] == '\n') || (bytes == 1 && Data[0] == '\n');
        if (!headEnds) {
            state.NoteHeader(std::string_view(Data, bytes));
            return bytes;
        }
        return state.CheckRange() && state.CheckAnnouncedLength() ? bytes : 0;
    }

    // Keeps the one header the request needs beyond what libcurl reads.
    void NoteHeader(std::string_view Line) {
        constexpr std::string_view kName = "content-range:";
        if (Line.substr(0, 5) == "HTTP/") {
            contentRange.clear();
            return;
        }
        if (rangeFrom == 0 || Line.size() < kName.size() || Line.size() > 200) {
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
        contentRange.assign(Line);
    }

    // Once the head of a response is complete: a 206 is taken only as the
    // exact rest that was asked for, and the limit then bounds that rest.
    // False (nothing of the body is read) for a 206 that does not fit.
    bool CheckRange() {
        long code = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
        if (code != 206 || rangeFrom == 0 || !limit.Exact) {
            return true;
        }
        const std::string expected = "bytes " + std::to_string(rangeFrom) + "-" +
                                     std::to_string(limit.Size - 1) + "/" +
                                     std::to_string(limit.Size);
        if (rangeFrom >= limit.Size || contentRange != expected) {
            rangeRefused = true;
            return false;
        }
        rangeAccepted = true;
        limit = TBodyLimit::Exactly(static_cast<std::int64_t>(limit.Size - rangeFrom));
        return true;
    }

    // Once the head of a response is complete: false when the length it
    // announces breaks the limit, so that not a byte of the body is read.
    bool CheckAnnouncedLength() {
        long code = 0;
        curl_off_t length = -1;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
        if ((code != 200 && !(code == 206 && rangeAccepted)) ||
            curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) !=
                CURLE_OK ||
            length < 0) {
            return true;
        }
        const auto announced = static_cast<std::uint64_t>(length);
        if (limit.Exact ? announced == limit.Size : announced <= limit.Size) {
            return true;
        }
        if (rangeAccepted) {
            // A part whose length disagrees with its own range is no part to
            // build on; the whole file may still be served right.
            rangeRefused = true;
            rangeError = "The server announced " + std::to_string(announced) +
                         " bytes for the range " + contentRange + ".";
            return false;
        }
        limitError = limit.Exact
                         ? "The server announced " + std::to_string(announced) +
                               " bytes instead of the declared " + std::to_string(limit.Size) + "."
                         : "The server announced " + std::to_string(announced) +
                               " bytes, more than the " + std::to_string(limit.Size) + " accepted.";
        return false;
    }
};

namespace {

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

}  // namespace

CURLcode HttpClient::State::Perform() {
    if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) {
        throw EHttpClient("Unable to start the HTTP request");
    }
    struct Detach {
        CURLM* multiHandle;
        CURL* easyHandle;
        ~Detach() { curl_multi_remove_handle(multiHandle, easyHandle); }
    } detach{multi.get(), easy.get()};
    for (;;) {
        int running = 0;
        CURLMcode state = curl_multi_perform(multi.get(), &running);
        if (state != CURLM_OK) {
            throw EHttpClient(std::string("HTTP request failed: ") + curl_multi_strerror(state));
        }
        if (running == 0) {
            break;
        }
        if (abortCheck && abortCheck()) {
            aborted = true;
            return CURLE_ABORTED_BY_CALLBACK;
        }
        state = curl_multi_poll(multi.get(), nullptr, 0, kAbortPollMs, nullptr);
        if (state != CURLM_OK) {
            throw EHttpClient(std::string("HTTP request failed: ") + curl_multi_strerror(state));
        }
    }
    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get()) {
            result = message->data.result;
        }
    }
    return result;
}

HttpClient::HttpClient() : State_(std::make_unique<State>()) {
    EnsureCurlInitialised();
    State_->multi.reset(curl_multi_init());
    State_->easy.reset(curl_easy_init());
    if (!State_->multi || !State_->easy) {
        throw EHttpClient("Unable to create an HTTP connection handle");
    }
}

HttpClient::~HttpClient() = default;

void HttpClient::AddHeader(std::string Name, std::string Value) {
    State_->headers.emplace_back(std::move(Name), std::move(Value));
}

void HttpClient::ClearHeaders() {
    State_->headers.clear();
}

void HttpClient::SetAbortCheck(TAbortCheck Check) {
    State_->abortCheck = std::move(Check);
}

void HttpClient::SetConnectTimeout(std::chrono::milliseconds Timeout) {
    State_->connectTimeout = Timeout;
}

void HttpClient::SetStallTimeout(std::chrono::milliseconds Timeout) {
    State_->stallTimeout = Timeout;
}

void HttpClient::SetCaFile(std::string Path) {
    State_->caFile = std::move(Path);
}

std::string HttpClient::Get(const std::string& Url, const TBodyLimit& Limit) {
    std::string body;
    Get(Url, Limit, [&body](const char* Data, std::size_t Size) { body.append(Data, Size); });
    return body;
}

void HttpClient::GetToFile(const std::string& Url, const std::string& Path) {
    const std::filesystem::path path(
        std::u8string(reinterpret_cast<const char8_t*>(Path.data()), Path.size()));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw EHttpClient("Unable to create the file \"" + Path + "\"");
    }
    Get(Url, [&out, &Path](const char* Data, std::size_t Size) {
        out.write(Data, static_cast<std::streamsize>(Size));
        if (!out) {
            throw EHttpClient("Unable to write the file \"" + Path + "\"");
        }
    });
    out.close();
    if (!out) {
        throw EHttpClient("Unable to write the file \"" + Path + "\"");
    }
}

void HttpClient::Get(const std::string& Url, const TSink& Sink) {
    Get(Url, TBodyLimit{}, Sink);
}

void HttpClient::State::BeginRequest(const TBodyLimit& Limit, const TSink& Sink, std::uint64_t From,
                                     const TStartEvent* OnStart) {
    sink = &Sink;
    rangeFrom = From;
    onStart = OnStart;
    started = false;
    contentRange.clear();
    rangeAccepted = false;
    rangeRefused = false;
    rangeError.clear();
    limit = Limit;
    received = 0;
    limitError.clear();
    status = 0;
    badStatus = false;
    aborted = false;
    headerBytes = 0;
    dropped = 0;
    sinkError = nullptr;
    errorText[0] = '\0';
}

UniqueSlist HttpClient::State::HeaderList() const {
    UniqueSlist headerList;
    for (const auto& [name, value] : headers) {
        // libcurl drops a "Name:" line without a value; "Name;" is its form
        // for sending the header empty.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
        if (!next) {
            throw EHttpClient("Unable to set up the HTTP request headers");
        }
        headerList.release();
        headerList.reset(next);
    }
    if (rangeFrom > 0) {
        const std::string line = "Range: bytes=" + std::to_string(rangeFrom) + "-";
        curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
        if (!next) {
            throw EHttpClient("Unable to set up the HTTP request headers");
        }
        headerList.release();
        headerList.reset(next);
    }
    return headerList;
}

void HttpClient::State::SetRequestOptions(const std::string& Url, curl_slist* HeaderLines) {
    CURL* handle = easy.get();
    SetOption(handle, CURLOPT_URL, Url.c_str());
    // The path goes out as the caller built it: "." and ".." segments of a
    // file's name are not folded away.
    SetOption(handle, CURLOPT_PATH_AS_IS, 1L);
    SetOption(handle, CURLOPT_HTTPGET, 1L);
    SetOption(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    SetOption(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    SetOption(handle, CURLOPT_FOLLOWLOCATION, 0L);
    SetOption(handle, CURLOPT_NOSIGNAL, 1L);
    SetOption(handle, CURLOPT_HTTPHEADER, HeaderLines);
    SetOption(handle, CURLOPT_ERRORBUFFER, errorText);
    // Larger than libcurl's 16 KiB: a body then arrives in a few large
    // pieces, each a system call less.
    SetOption(handle, CURLOPT_BUFFERSIZE, 128L * 1024);
    SetOption(handle, CURLOPT_WRITEFUNCTION, &State::OnBody);
    SetOption(handle, CURLOPT_WRITEDATA, static_cast<void*>(this));
    SetOption(handle, CURLOPT_HEADERFUNCTION, &State::OnHeader);
    SetOption(handle, CURLOPT_HEADERDATA, static_cast<void*>(this));
    SetOption(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
    // Less than one byte per second over the whole window means nothing came.
    SetOption(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    SetOption(handle, CURLOPT_LOW_SPEED_TIME, std::stol(Seconds(stallTimeout)));
    SetOption(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    SetOption(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    SetOption(handle, CURLOPT_SSL_OPTIONS, HttpSslOptions());
    if (!caFile.empty()) {
        SetOption(handle, CURLOPT_CAINFO, caFile.c_str());
    }
    SetProxyOptions(Url);
}

const TProxyChoice& HttpClient::State::ProxyChoiceFor(const std::string& Url) {
    const std::string key = SchemeOf(Url) + "://" + HostOf(Url);
    if (key != proxyKey) {
        proxyChoice = ProxyFor(Url);
        proxyKey = key;
    }
    return proxyChoice;
}

void HttpClient::State::SetProxyOptions(const std::string& Url) {
    const TProxyChoice& proxy = ProxyChoiceFor(Url);
    CURL* handle = easy.get();
    // The choice is made here alone: libcurl reads no variable of its own
    // (an empty proxy means none), so the log can name what is used.
    SetOption(handle, CURLOPT_PROXY, proxy.Url.c_str());
    SetOption(handle, CURLOPT_NOPROXY, "");
    // The credentials go apart from the URL, so that none of libcurl's
    // messages about the URL can quote them.
    const bool named = !proxy.User.empty() || !proxy.Password.empty();
    if (proxy.FromSystem && !named) {
        // A company proxy that asks who is there gets the user's logon,
        // where the system's security layer offers it.
        SetOption(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
        SetOption(handle, CURLOPT_PROXYUSERPWD, ":");
    } else {
        SetOption(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        SetOption(handle, CURLOPT_PROXYUSERNAME, named ? proxy.User.c_str() : nullptr);
        SetOption(handle, CURLOPT_PROXYPASSWORD, named ? proxy.Password.c_str() : nullptr);
    }
}

std::string HttpClient::ProxyNameFor(const std::string& Url) {
    const TProxyChoice& proxy = State_->ProxyChoiceFor(Url);
    return proxy.Url.empty() ? std::string() : WithoutCredentials(proxy.Url);
}

void HttpClient::State::EndRequest() {
    // The header list dies with the request; the handle must not keep
    // pointing at it.
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    sink = nullptr;
}

void HttpClient::State::ThrowIfFailed(CURLcode Code) {
    if (sinkError) {
        std::rethrow_exception(sinkError);
    }
    if (!limitError.empty()) {
        throw EHttpBodySize(limitError);
    }
    if (rangeRefused) {
        throw EHttpRangeMismatch(
            !rangeError.empty()
                ? rangeError
                : "The server sent another part of the file than asked for: " +
                      (contentRange.empty() ? std::string("no range") : contentRange));
    }
    if (aborted) {
        throw EHttpAborted("The transfer was aborted");
    }
    long responseStatus = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &responseStatus);
    const bool expected = responseStatus == 200 || (responseStatus == 206 && rangeAccepted);
    if (badStatus || (Code == CURLE_OK && !expected)) {
        const std::string message =
            "Unexpected response status code: " + std::to_string(responseStatus);
        // A server that cannot serve the rest asked for may serve the whole.
        if (responseStatus == 416 && rangeFrom > 0) {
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
        if (limit.Exact && received != limit.Size) {
            throw EHttpBodySize("The server sent " + std::to_string(received) +
                                " bytes instead of the declared " + std::to_string(limit.Size) +
                                ".");
        }
        return;
    }
    // Nothing at all came back: the server closed (or reset) the connection
    // instead of answering.
    if (Code == CURLE_GOT_NOTHING || (Code == CURLE_RECV_ERROR && headerBytes == 0)) {
        throw EHttpNoResponse(kNoStatusLineMessage);
    }
    if (Code == CURLE_OPERATION_TIMEDOUT) {
        curl_off_t connected = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_CONNECT_TIME_T, &connected);
        if (connected == 0) {
            throw EHttpTransient("Unable to connect within " + Seconds(connectTimeout) +
                                 " seconds");
        }
        throw EHttpTransient("No data received for " + Seconds(stallTimeout) + " seconds");
    }
    // libcurl's own text may quote the proxy setting; its text for the code
    // alone never does.
    const std::string message =
        errorText[0] != '\0' ? WithoutProxySecrets(errorText, proxyChoice, curl_easy_strerror(Code))
                             : std::string(curl_easy_strerror(Code));
    // Refused, reset or cut off: the network's doing, not the server's answer.
    if (Code == CURLE_COULDNT_CONNECT || Code == CURLE_RECV_ERROR || Code == CURLE_SEND_ERROR ||
        Code == CURLE_PARTIAL_FILE) {
        throw EHttpTransient(message);
    }
    if (Code == CURLE_COULDNT_RESOLVE_HOST || Code == CURLE_COULDNT_RESOLVE_PROXY ||
        Code == CURLE_SSL_CONNECT_ERROR || Code == CURLE_PEER_FAILED_VERIFICATION) {
        throw EHttpUnreachable(message);
    }
    throw EHttpClient(message);
}

void HttpClient::Get(const std::string& Url, const TBodyLimit& Limit, const TSink& Sink) {
    GetFrom(Url, 0, Limit, TStartEvent(), Sink);
}

void HttpClient::GetFrom(const std::string& Url, std::uint64_t From, const TBodyLimit& Limit,
                         const TStartEvent& OnStart, const TSink& Sink) {
    State& s = *State_;
    // Only a file of a known size can be asked for in parts.
    s.BeginRequest(Limit, Sink, Limit.Exact ? From : 0, &OnStart);
    const UniqueSlist headerList = s.HeaderList();
    s.SetRequestOptions(Url, headerList.get());
    const CURLcode code = s.Perform();
    s.EndRequest();
    s.ThrowIfFailed(code);
}

}  // namespace qeva
