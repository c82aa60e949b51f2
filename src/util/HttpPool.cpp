/*
 * Runs many GETs at once on one libcurl multi handle, driven by a single thread that the first
 * queued request starts. Start and StartPart pass through Queue into incoming, Cancel adds to
 * cancels, and both ways wake the thread. Run swaps the queues out under the mutex, lets Add and
 * Abort apply them, performs the transfers and has Harvest pass finished ones to Finish, which
 * raises OnDone. The setters must come before the first request, because the thread works on a
 * copy of the settings taken then.
 */
#include "util/HttpPool.h"

#include <curl/curl.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/HttpTransfer.h"

namespace qeva {

namespace {

struct MultiDeleter {
    void operator()(CURLM* Handle) const { curl_multi_cleanup(Handle); }
};
using UniqueMulti = std::unique_ptr<CURLM, MultiDeleter>;

// Handles kept for the next requests: setting one up costs more than a
// small file's transfer.
constexpr std::size_t kIdleTransfers = 128;

// How long the thread sleeps when nothing happens; a new request or a cancel
// wakes it at once.
constexpr int kIdlePollMs = 1000;

// curl_multi_setopt is variadic and reads its argument as the type the option calls for, so
// callers cast to long; an int could be misread where long is wider.
template <typename T>
void SetMultiOption(CURLM* Multi, CURLMoption Option, T Value) {
    if (curl_multi_setopt(Multi, Option, Value) != CURLM_OK) {
        throw EHttpClient("Unable to set up the HTTP connections");
    }
}

}  // namespace

// One request from Start to OnDone.
struct TPoolRequest {
    HttpPool::TId Id = 0;
    std::string Url;
    std::uint64_t From = 0;
    std::uint64_t PartLast = HttpTransfer::kToTheEnd;
    TBodyLimit Limit;
    HttpPool::TStartEvent OnStart;
    HttpPool::TSink Sink;
    HttpPool::TDoneEvent OnDone;
    std::shared_ptr<const TProxyChoice> Proxy;
    // The pool thread's, while the request runs.
    std::unique_ptr<HttpTransfer> Transfer;
};

// The mutex guards what callers and the pool thread exchange; active and idle need no lock, as
// only that thread uses them while it runs. Because multi is declared first it is destroyed last,
// after the transfers.
struct HttpPool::State {
    UniqueMulti multi;

    // Shared with the callers, under mutex.
    std::mutex mutex;
    THttpSettings settings;
    std::vector<std::unique_ptr<TPoolRequest>> incoming;
    std::vector<TId> cancels;
    bool stopping = false;
    TId nextId = 1;
    std::thread thread;
    std::atomic<int> multiplexing{static_cast<int>(TMultiplexing::mxUnknown)};

    // The proxy of each scheme and host, found on the callers' threads: a
    // system setting may take a look-up, which must not hold every transfer.
    std::mutex proxyMutex;
    std::map<std::string, std::shared_ptr<const TProxyChoice>> proxies;
    std::shared_ptr<const TProxyChoice> ProxyFor(const std::string& Url);

    // The pool thread's own.
    THttpSettings running;
    std::unordered_map<TId, std::unique_ptr<TPoolRequest>> active;
    std::vector<std::unique_ptr<HttpTransfer>> idle;

    void Run();
    void Add(std::unique_ptr<TPoolRequest> Request);
    void Abort(TId Id);
    void Harvest();
    // Takes the request off the connections and raises its event.
    void Finish(TPoolRequest& Request, CURLcode Code);
    void FailAll(CURLcode Code);
    void NoteVersion(long Version);
};

// Looks each scheme and host up once and shares the answer with later requests. The lock is held
// throughout, so a second caller for the same host waits and then finds it. If the look-up throws,
// the entry stays null and the next call tries again.
std::shared_ptr<const TProxyChoice> HttpPool::State::ProxyFor(const std::string& Url) {
    const std::string key = SchemeOf(Url) + "://" + HostOf(Url);
    std::lock_guard lock(proxyMutex);
    auto& choice = proxies[key];
    if (!choice) {
        choice = std::make_shared<const TProxyChoice>(qeva::ProxyFor(Url));
    }
    return choice;
}

HttpPool::HttpPool() : State_(std::make_unique<State>()) {
    EnsureCurlInitialised();
    State& s = *State_;
    s.multi.reset(curl_multi_init());
    if (!s.multi) {
        throw EHttpClient("Unable to create an HTTP connection handle");
    }
    // Lets a request join an open HTTP/2 connection as a stream. With 10 connections of up to 100
    // streams, one server carries at most 1000 requests at a time; libcurl holds the others back.
    SetMultiOption(s.multi.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    SetMultiOption(s.multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS,
                   static_cast<long>(kMaxConnectionsPerServer));
    SetMultiOption(s.multi.get(), CURLMOPT_MAX_CONCURRENT_STREAMS,
                   static_cast<long>(kMaxStreamsPerConnection));
    // libcurl keeps four idle connections per request it holds at the
    // moment; between two files a downloader holds none, and the connections
    // it closed then would be opened again for the next.
    SetMultiOption(s.multi.get(), CURLMOPT_MAXCONNECTS,
                   static_cast<long>(4 * kMaxConnectionsPerServer));
    s.settings.Version = THttpVersion::hv2OverTls;
    // Many requests hold a receive buffer each; over HTTP/2 the pieces of a
    // body are a frame each, far smaller anyway.
    s.settings.BufferSize = 64L * 1024;
}

// Setting stopping under the mutex makes Queue refuse further requests. The wake-up spares waiting
// out the poll of up to a second, and the join must come before the members are destroyed, since
// Run uses them to its last step.
HttpPool::~HttpPool() {
    State& s = *State_;
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
    }
    if (s.thread.joinable()) {
        curl_multi_wakeup(s.multi.get());
        s.thread.join();
    }
    // Requests that came after the thread had ended, or with none.
    for (auto& request : s.incoming) {
        // Run leaves without emptying incoming once stopping is set, so these events are raised
        // here, on the destroying thread.
        try {
            throw EHttpAborted("The transfer was aborted");
        } catch (...) {
            request->OnDone(std::current_exception());
        }
    }
}

void HttpPool::SetConnectTimeout(std::chrono::milliseconds Timeout) {
    std::lock_guard lock(State_->mutex);
    State_->settings.ConnectTimeout = Timeout;
}

void HttpPool::SetStallTimeout(std::chrono::milliseconds Timeout) {
    std::lock_guard lock(State_->mutex);
    State_->settings.StallTimeout = Timeout;
}

void HttpPool::SetTotalLimit(TTotalLimit Limit) {
    std::lock_guard lock(State_->mutex);
    State_->settings.TotalLimit = Limit;
}

void HttpPool::SetCaFile(std::string Path) {
    std::lock_guard lock(State_->mutex);
    State_->settings.CaFile = std::move(Path);
}

HttpPool::TMultiplexing HttpPool::Multiplexing() const {
    return static_cast<TMultiplexing>(State_->multiplexing.load());
}

HttpPool::TId HttpPool::Start(const std::string& Url, std::uint64_t From, const TBodyLimit& Limit,
                              TStartEvent OnStart, TSink Sink, TDoneEvent OnDone) {
    auto request = std::make_unique<TPoolRequest>();
    request->Url = Url;
    request->From = From;
    request->Limit = Limit;
    request->OnStart = std::move(OnStart);
    request->Sink = std::move(Sink);
    request->OnDone = std::move(OnDone);
    return Queue(std::move(request));
}

HttpPool::TId HttpPool::StartPart(const std::string& Url, std::uint64_t First, std::uint64_t Last,
                                  TSink Sink, TDoneEvent OnDone) {
    // kToTheEnd marks a request without a last byte, so it cannot be one; Last below First would
    // make the length below wrap.
    if (Last < First || Last == HttpTransfer::kToTheEnd) {
        throw EHttpClient("An empty or unbounded part of a file was asked for.");
    }
    auto request = std::make_unique<TPoolRequest>();
    request->Url = Url;
    request->From = First;
    request->PartLast = Last;
    // Both ends count: bytes 100 to 199 give 199 - 100 + 1 = 100, and the body must have exactly
    // that length.
    request->Limit = TBodyLimit{Last - First + 1, true};
    request->Sink = std::move(Sink);
    request->OnDone = std::move(OnDone);
    return Queue(std::move(request));
}

HttpPool::TId HttpPool::Queue(std::unique_ptr<TPoolRequest> Request) {
    State& s = *State_;
    auto request = std::move(Request);
    // Found before the mutex is taken, so a slow look-up holds up neither the pool thread nor a
    // Cancel.
    request->Proxy = s.ProxyFor(request->Url);
    TId id = 0;
    {
        std::lock_guard lock(s.mutex);
        if (s.stopping) {
            throw EHttpAborted("The transfer was aborted");
        }
        id = s.nextId++;
        request->Id = id;
        s.incoming.push_back(std::move(request));
        // Started with the mutex held, so Run waits at its first lock until Queue is done. Later
        // setter calls change settings but not running.
        if (!s.thread.joinable()) {
            s.running = s.settings;
            s.thread = std::thread([&s] { s.Run(); });
        }
    }
    curl_multi_wakeup(s.multi.get());
    return id;
}

void HttpPool::Cancel(TId Id) {
    State& s = *State_;
    {
        std::lock_guard lock(s.mutex);
        s.cancels.push_back(Id);
    }
    curl_multi_wakeup(s.multi.get());
}

// The mutex is held only to swap the queues, so the events run without it and may themselves call
// Start or Cancel.
void HttpPool::State::Run() {
    for (;;) {
        std::vector<std::unique_ptr<TPoolRequest>> starts;
        std::vector<TId> stops;
        {
            std::lock_guard lock(mutex);
            if (stopping) {
                break;
            }
            starts.swap(incoming);
            stops.swap(cancels);
        }
        // Starts go before stops: a request queued and cancelled within one round must already be
        // in active when Abort looks for it, or the cancel would be lost.
        for (auto& request : starts) {
            Add(std::move(request));
        }
        for (const TId id : stops) {
            Abort(id);
        }
        int transfers = 0;
        if (curl_multi_perform(multi.get(), &transfers) != CURLM_OK) {
            FailAll(CURLE_FAILED_INIT);
        }
        Harvest();
        // A wake-up sent since the last poll makes this one return at once, so a request queued in
        // the meantime is not delayed.
        curl_multi_poll(multi.get(), nullptr, 0, kIdlePollMs, nullptr);
    }
    // Marked before FailAll, so that End reports these requests as aborted.
    for (auto& [id, request] : active) {
        request->Transfer->MarkAborted();
    }
    FailAll(CURLE_ABORTED_BY_CALLBACK);
}

// Puts the request on the multi handle and then into active. The object keeps its heap address
// when its unique_ptr moves, so the pointers given to Begin and CURLOPT_PRIVATE stay valid.
void HttpPool::State::Add(std::unique_ptr<TPoolRequest> Request) {
    TPoolRequest& request = *Request;
    try {
        if (idle.empty()) {
            request.Transfer = std::make_unique<HttpTransfer>();
        } else {
            request.Transfer = std::move(idle.back());
            idle.pop_back();
        }
        request.Transfer->Begin(request.Url, request.From, request.Limit, &request.OnStart,
                                &request.Sink, running, *request.Proxy, nullptr, request.PartLast);
        curl_easy_setopt(request.Transfer->Easy(), CURLOPT_PRIVATE, static_cast<void*>(&request));
        if (curl_multi_add_handle(multi.get(), request.Transfer->Easy()) != CURLM_OK) {
            throw EHttpClient("Unable to start the HTTP request");
        }
    } catch (...) {
        // Never on the connections: the request ends at once.
        std::exception_ptr failure = std::current_exception();
        // Transfer is null when creating it was what failed. An exception from End is dropped,
        // since the first failure is the one to pass on.
        if (request.Transfer) {
            try {
                request.Transfer->End(CURLE_OK);
            } catch (...) {
            }
            idle.push_back(std::move(request.Transfer));
        }
        request.OnDone(std::move(failure));
        return;
    }
    active.emplace(request.Id, std::move(Request));
}

// A finished request is no longer in active, so a late or repeated cancel does nothing and OnDone
// is not raised again.
void HttpPool::State::Abort(TId Id) {
    const auto found = active.find(Id);
    if (found == active.end()) {
        return;
    }
    found->second->Transfer->MarkAborted();
    Finish(*found->second, CURLE_ABORTED_BY_CALLBACK);
}

void HttpPool::State::Harvest() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        void* owner = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
        // The result is read before Finish removes the handle, which invalidates the message. The
        // pointer that Add stored leads back to the request.
        Finish(*static_cast<TPoolRequest*>(owner), message->data.result);
    }
}

// The handle leaves the multi handle before End, and the entry leaves active before OnDone, so the
// event finds the request fully taken out of the pool's books.
void HttpPool::State::Finish(TPoolRequest& Request, CURLcode Code) {
    HttpTransfer& transfer = *Request.Transfer;
    curl_multi_remove_handle(multi.get(), transfer.Easy());
    NoteVersion(transfer.ResponseVersion());
    std::exception_ptr failure;
    try {
        transfer.End(Code);
    } catch (...) {
        failure = std::current_exception();
    }
    if (idle.size() < kIdleTransfers) {
        idle.push_back(std::move(Request.Transfer));
    }
    // The request goes with its entry; its event is the last use. The
    // failure goes whole to the receiver, whose thread then holds the last
    // reference to it.
    const auto found = active.find(Request.Id);
    // Keeps the request alive until OnDone has returned, since Request refers to the object the
    // erased entry owned.
    std::unique_ptr<TPoolRequest> owned;
    if (found != active.end()) {
        owned = std::move(found->second);
        active.erase(found);
    }
    Request.OnDone(std::move(failure));
}

// Finish erases the entry it is given, so the loop takes the first one afresh each time; an
// iterator kept across the call would be invalid.
void HttpPool::State::FailAll(CURLcode Code) {
    while (!active.empty()) {
        Finish(*active.begin()->second, Code);
    }
}

// Once an answer came over HTTP/2 or later, mxStreams stays: a following HTTP/1.1 answer finds the
// value no longer mxUnknown, and the exchange leaves it alone. Version 0 changes nothing.
void HttpPool::State::NoteVersion(long Version) {
    if (Version >= CURL_HTTP_VERSION_2_0) {
        multiplexing.store(static_cast<int>(TMultiplexing::mxStreams));
    } else if (Version != 0) {
        int unknown = static_cast<int>(TMultiplexing::mxUnknown);
        multiplexing.compare_exchange_strong(unknown, static_cast<int>(TMultiplexing::mxSerial));
    }
}

}  // namespace qeva
