/*
 * Runs blocking GET requests one after another on the caller's thread. Each overload of Get, and
 * GetToFile, ends in GetFrom, which prepares the one HttpTransfer with Begin, drives it through
 * Perform and hands the result to End, where a failure becomes an exception. Settings, abort
 * check, proxy memo and multi handle live in State and carry over between requests, so a setter
 * affects the requests that follow.
 */
#include "util/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "util/HttpTransfer.h"

namespace qeva {

namespace {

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
    // Declared after multi so that it is destroyed first: its easy handle goes before the multi
    // handle it was used with.
    HttpTransfer transfer;
    THttpSettings settings;
    TAbortCheck abortCheck;
    ProxyMemo proxy;

    // Runs the request to its end like curl_easy_perform, but wakes at least
    // every kAbortPollMs to ask the abort check.
    CURLcode Perform();
};

CURLcode HttpClient::State::Perform() {
    CURL* easy = transfer.Easy();
    if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
        throw EHttpClient("Unable to start the HTTP request");
    }
    // Takes the easy handle off on every way out, exceptions included. The next request adds the
    // same handle again, which libcurl refuses while it is still attached.
    struct Detach {
        CURLM* multiHandle;
        CURL* easyHandle;
        ~Detach() { curl_multi_remove_handle(multiHandle, easyHandle); }
    } detach{multi.get(), easy};
    for (;;) {
        int running = 0;
        CURLMcode state = curl_multi_perform(multi.get(), &running);
        if (state != CURLM_OK) {
            throw EHttpClient(std::string("HTTP request failed: ") + curl_multi_strerror(state));
        }
        // Tested before the abort check, so a request that has just finished keeps its real
        // result.
        if (running == 0) {
            break;
        }
        if (abortCheck && abortCheck()) {
            transfer.MarkAborted();
            return CURLE_ABORTED_BY_CALLBACK;
        }
        state = curl_multi_poll(multi.get(), nullptr, 0, kAbortPollMs, nullptr);
        if (state != CURLM_OK) {
            throw EHttpClient(std::string("HTTP request failed: ") + curl_multi_strerror(state));
        }
    }
    CURLcode result = CURLE_OK;
    int queued = 0;
    // The outcome of the transfer comes as a queued message, not from curl_multi_perform. It is
    // copied here because removing the handle, which Detach does on return, invalidates the
    // message.
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
            result = message->data.result;
        }
    }
    return result;
}

std::chrono::milliseconds TTotalLimit::For(const TBodyLimit& Limit) const {
    if (Base.count() <= 0 || BytesPerSecond == 0 || !Limit.Exact) {
        return Base;
    }
    // Capped far beyond any real transfer, so that no size can overflow.
    constexpr std::uint64_t kMaxSeconds = std::uint64_t{1} << 40;
    // Rounds up: with Base 60000 ms and 1024 bytes per second, an exact size of 2500 bytes gives 2
    // + 1 = 3 seconds, so 63000 ms in all. Testing the remainder avoids adding to Size, which
    // could wrap near the top of its range.
    const std::uint64_t seconds = std::min(
        kMaxSeconds, Limit.Size / BytesPerSecond + (Limit.Size % BytesPerSecond != 0 ? 1 : 0));
    return Base + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

HttpClient::HttpClient() : State_(std::make_unique<State>()) {
    State_->multi.reset(curl_multi_init());
    if (!State_->multi) {
        throw EHttpClient("Unable to create an HTTP connection handle");
    }
}

HttpClient::~HttpClient() = default;

void HttpClient::AddHeader(std::string Name, std::string Value) {
    State_->settings.Headers.emplace_back(std::move(Name), std::move(Value));
}

void HttpClient::ClearHeaders() {
    State_->settings.Headers.clear();
}

void HttpClient::SetAbortCheck(TAbortCheck Check) {
    State_->abortCheck = std::move(Check);
}

void HttpClient::SetConnectTimeout(std::chrono::milliseconds Timeout) {
    State_->settings.ConnectTimeout = Timeout;
}

void HttpClient::SetStallTimeout(std::chrono::milliseconds Timeout) {
    State_->settings.StallTimeout = Timeout;
}

void HttpClient::SetTotalLimit(TTotalLimit Limit) {
    State_->settings.TotalLimit = Limit;
}

void HttpClient::SetCaFile(std::string Path) {
    State_->settings.CaFile = std::move(Path);
}

std::string HttpClient::Get(const std::string& Url, const TBodyLimit& Limit) {
    std::string body;
    Get(Url, Limit, [&body](const char* Data, std::size_t Size) { body.append(Data, Size); });
    return body;
}

void HttpClient::GetToFile(const std::string& Url, const std::string& Path) {
    // Going through char8_t makes the path be read as UTF-8; a plain std::string would be taken in
    // the system's narrow encoding, which on Windows may differ.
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
    // Closing flushes what the stream still buffers, so a full disk may show only here; the
    // destructor would swallow that error.
    out.close();
    if (!out) {
        throw EHttpClient("Unable to write the file \"" + Path + "\"");
    }
}

void HttpClient::Get(const std::string& Url, const TSink& Sink) {
    Get(Url, TBodyLimit{}, Sink);
}

std::string HttpClient::ProxyNameFor(const std::string& Url) {
    const TProxyChoice& proxy = State_->proxy.For(Url);
    return proxy.Url.empty() ? std::string() : WithoutCredentials(proxy.Url);
}

void HttpClient::Get(const std::string& Url, const TBodyLimit& Limit, const TSink& Sink) {
    GetFrom(Url, 0, Limit, TStartEvent(), Sink);
}

void HttpClient::GetFrom(const std::string& Url, std::uint64_t From, const TBodyLimit& Limit,
                         const TStartEvent& OnStart, const TSink& Sink) {
    State& s = *State_;
    // Begin receives the addresses of OnStart, Sink and the abort check. They stay valid because
    // this call does not return before the request is over.
    s.transfer.Begin(Url, From, Limit, &OnStart, &Sink, s.settings, s.proxy.For(Url),
                     &s.abortCheck);
    CURLcode code = CURLE_OK;
    try {
        code = s.Perform();
    } catch (...) {
        try {
            // The transfer is ended even though Perform threw; CURLE_OK is passed because there is
            // no result code for it.
            s.transfer.End(CURLE_OK);
        } catch (...) {
            // The failure of the multi handle is the one to report.
        }
        throw;
    }
    s.transfer.End(code);
}

}  // namespace qeva
