/*
 * Runs an HTTP/2 server over TLS on the loopback interface: one thread accepts, and each
 * connection gets its own thread driving an nghttp2 session. The session's callbacks gather
 * requests into streams, fetch an answer from the shared scripts and give it a due time; the loop
 * in Serve submits answers once due and sends what the session has queued. Streams belong to their
 * connection's thread, while scripts, settings and counters are shared under one mutex. Shutdown
 * sets the stop flag, wakes the blocked threads and joins the accept thread before the others.
 */
#include "support/TestH2Server.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "support/TestSocket.h"
#include "support/TestTlsStream.h"

namespace qeva::test {

namespace {

using Clock = std::chrono::steady_clock;

// How long a connection's thread waits for the client before it looks at
// its timers and the stop flag again.
constexpr std::chrono::milliseconds kPoll{20};

struct TStream {
    std::int32_t id = 0;
    std::string path;
    TestH2Server::TAnswer answer;
    // Counts the body bytes handed to nghttp2, which is where ReadBody continues on its next call.
    std::size_t sent = 0;
    // When the answer goes out; unset until the request is complete, and
    // again once the answer was submitted.
    std::optional<Clock::time_point> due;
};

}  // namespace

TestH2Server::TAnswer TestH2Server::TAnswer::Ok(std::string Body) {
    TAnswer answer;
    answer.Body = std::move(Body);
    return answer;
}

TestH2Server::TAnswer TestH2Server::TAnswer::WithStatus(int Status) {
    TAnswer answer;
    answer.Status = Status;
    answer.Body = "status " + std::to_string(Status) + "\n";
    return answer;
}

TestH2Server::TAnswer TestH2Server::TAnswer::Reset(std::uint32_t Code) {
    TAnswer answer;
    answer.Action = TAction::Reset;
    answer.ResetCode = Code;
    return answer;
}

// The whole body stays in the answer, so content-length announces its full size although the
// stream is cut: with 10 bytes and a limit of 4, the client is told 10 and gets 4.
TestH2Server::TAnswer TestH2Server::TAnswer::CutByReset(std::string Body, std::size_t Bytes) {
    TAnswer answer = Ok(std::move(Body));
    answer.ResetAfter = Bytes;
    return answer;
}

// OnFrame gives such an answer no due time, so nothing is sent and the stream stays open until the
// client resets it or the connection ends.
TestH2Server::TAnswer TestH2Server::TAnswer::Hold() {
    TAnswer answer;
    answer.Action = TAction::Hold;
    return answer;
}

namespace {

// What the connections share with the test, under mutex.
struct TShared {
    mutable std::mutex mutex;
    // Atomic because Serve reads it in its loop without taking the mutex.
    std::atomic<bool> stopping{false};
    std::chrono::milliseconds delay{0};
    int refuseBeyond = 0;
    std::set<std::string> refused;
    std::map<std::string, TestH2Server::THandler> scripts;
    std::vector<std::string> requests;
    int connectionCount = 0;
    // The peak within one connection, whereas open adds up the streams of all connections.
    int mostOpen = 0;
    int open = 0;

    // Whether the path was never refused before (and now is).
    bool RefuseFirstTime(const std::string& Target) {
        std::lock_guard lock(mutex);
        // The query is cut off, so "/a?x=1" and "/a?x=2" count as the same path; without a "?" the
        // whole target is kept.
        return refused.insert(Target.substr(0, Target.find('?'))).second;
    }

    // Records the path, then copies the handler and runs it after the lock is released, so a
    // handler may call the server's own locking methods without a deadlock. A path with no script
    // is recorded too and gets a 404.
    TestH2Server::TAnswer AnswerFor(const std::string& Target) {
        const std::string path = Target.substr(0, Target.find('?'));
        TestH2Server::THandler handler;
        {
            std::lock_guard lock(mutex);
            requests.push_back(path);
            const auto found = scripts.find(path);
            if (found != scripts.end()) {
                handler = found->second;
            }
        }
        return handler ? handler(path) : TestH2Server::TAnswer::WithStatus(404);
    }
};

void Serve(TShared& Shared, TlsStream& Client);

}  // namespace

struct TestH2Server::State {
    std::unique_ptr<TlsAcceptor> tls;
    std::string reason;
    socket::THandle listener = socket::kInvalid;
    int port = 0;
    std::thread acceptThread;
    TShared shared;
    // The accept thread's, and the destructor's once it has ended.
    std::list<std::pair<socket::THandle, std::thread>> connections;

    void AcceptLoop() {
        for (;;) {
            const socket::THandle client = socket::Accept(listener);
            // Held until the new entry is complete. Either the destructor finds the connection in
            // the list and shuts it down, or this loop sees the stop flag and closes the socket
            // itself.
            std::lock_guard lock(shared.mutex);
            if (client == socket::kInvalid || shared.stopping) {
                if (client != socket::kInvalid) {
                    socket::Close(client);
                }
                return;
            }
            ++shared.connectionCount;
            auto& connection = connections.emplace_back(client, std::thread());
            connection.second = std::thread([this, client] {
                // The TLS handshake runs on the connection's own thread, so a slow client does not
                // hold up further accepts.
                if (const auto stream = tls->Accept(client)) {
                    Serve(shared, *stream);
                }
                // Shut down but not closed: the handle stays reserved until the destructor has
                // joined this thread, so its number cannot be reused while the list still names
                // it.
                socket::Shutdown(client);
            });
        }
    }
};

namespace {

// One connection: its nghttp2 session and its streams.
struct TConnection {
    TConnection(TShared& AServer, std::chrono::milliseconds ADelay, int ARefuseBeyond)
        : server(AServer), delay(ADelay), refuseBeyond(ARefuseBeyond) {}

    TShared& server;
    const std::chrono::milliseconds delay;
    const int refuseBeyond;
    nghttp2_session* session = nullptr;
    std::map<std::int32_t, TStream> streams;

    void Opened() {
        std::lock_guard lock(server.mutex);
        ++server.open;
        // OnBeginHeaders inserts the stream before calling this, so the size already includes the
        // new one.
        server.mostOpen = std::max(server.mostOpen, static_cast<int>(streams.size()));
    }
    void Closed() {
        std::lock_guard lock(server.mutex);
        --server.open;
    }

    static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* Frame, void* User) {
        auto& self = *static_cast<TConnection*>(User);
        // Trailers come in a HEADERS frame of another category and must not count as a new stream.
        if (Frame->hd.type == NGHTTP2_HEADERS && Frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            self.streams[Frame->hd.stream_id].id = Frame->hd.stream_id;
            self.Opened();
        }
        return 0;
    }

    static int OnHeader(nghttp2_session*, const nghttp2_frame* Frame, const std::uint8_t* Name,
                        std::size_t NameLength, const std::uint8_t* Value, std::size_t ValueLength,
                        std::uint8_t, void* User) {
        auto& self = *static_cast<TConnection*>(User);
        const auto found = self.streams.find(Frame->hd.stream_id);
        if (found != self.streams.end() &&
            std::string_view(reinterpret_cast<const char*>(Name), NameLength) == ":path") {
            found->second.path.assign(reinterpret_cast<const char*>(Value), ValueLength);
        }
        return 0;
    }

    // A request is complete when a frame on its stream carries END_STREAM, be it HEADERS or the
    // last DATA. Acknowledgements of SETTINGS and PING use the same flag bit, but they arrive on
    // stream 0, which is not in the map.
    static int OnFrame(nghttp2_session*, const nghttp2_frame* Frame, void* User) {
        auto& self = *static_cast<TConnection*>(User);
        const auto found = self.streams.find(Frame->hd.stream_id);
        if (found == self.streams.end() || (Frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
            return 0;
        }
        TStream& stream = found->second;
        // With a limit of 2, a request that completes while three streams are open is refused, but
        // once per path, so a retry gets through even above the limit. Zero turns refusing off. A
        // refused request does not reach AnswerFor and so is missing from the recorded requests.
        if (self.refuseBeyond > 0 && static_cast<int>(self.streams.size()) > self.refuseBeyond &&
            self.server.RefuseFirstTime(stream.path)) {
            stream.answer = TestH2Server::TAnswer::Reset(TestH2Server::kRefusedStream);
            // Refusals are due at once; the configured delay applies to scripted answers.
            stream.due = Clock::now();
            return 0;
        }
        stream.answer = self.server.AnswerFor(stream.path);
        if (stream.answer.Action != TestH2Server::TAnswer::TAction::Hold) {
            stream.due = Clock::now() + self.delay;
        }
        return 0;
    }

    static int OnStreamClose(nghttp2_session*, std::int32_t StreamId, std::uint32_t, void* User) {
        auto& self = *static_cast<TConnection*>(User);
        // Only streams counted by Opened are in the map, so the shared count drops once for each
        // of them.
        if (self.streams.erase(StreamId) > 0) {
            self.Closed();
        }
        return 0;
    }

    // nghttp2 calls this repeatedly until the EOF flag is set. With a body of 10 bytes and a limit
    // of 4, the first call gives up to 4 bytes without EOF, and the call after the fourth byte
    // fails and so resets the stream. An empty body without a limit returns 0 with EOF straight
    // away.
    static ssize_t ReadBody(nghttp2_session*, std::int32_t StreamId, std::uint8_t* Buffer,
                            std::size_t Length, std::uint32_t* Flags, nghttp2_data_source*,
                            void* User) {
        auto& self = *static_cast<TConnection*>(User);
        const auto found = self.streams.find(StreamId);
        if (found == self.streams.end()) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        TStream& stream = found->second;
        std::size_t end = stream.answer.Body.size();
        if (stream.answer.ResetAfter) {
            if (stream.sent >= *stream.answer.ResetAfter) {
                // nghttp2 resets the stream with INTERNAL_ERROR.
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            }
            end = std::min(end, *stream.answer.ResetAfter);
        }
        const std::size_t n = std::min(Length, end - stream.sent);
        std::memcpy(Buffer, stream.answer.Body.data() + stream.sent, n);
        stream.sent += n;
        if (stream.sent == stream.answer.Body.size()) {
            *Flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(n);
    }

    // Submits the answers whose time has come; returns when the next one is.
    std::optional<Clock::time_point> Answer() {
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        // The submit calls below only queue frames. Streams are erased by OnStreamClose while
        // Serve sends or receives, so the map does not change during this loop.
        for (auto& [id, stream] : streams) {
            if (!stream.due) {
                continue;
            }
            if (*stream.due > now) {
                next = next ? std::min(*next, *stream.due) : *stream.due;
                continue;
            }
            // Cleared first, so that a later round does not submit the same answer again.
            stream.due.reset();
            if (stream.answer.Action == TestH2Server::TAnswer::TAction::Reset) {
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, stream.answer.ResetCode);
                continue;
            }
            const std::string status = std::to_string(stream.answer.Status);
            const std::string length = std::to_string(stream.answer.Body.size());
            // nghttp2 takes non-const pointers but does not write through them. Without the
            // no-copy flags it copies names and values, so these local strings need to last only
            // until the submit call returns.
            const auto pair = [](const std::string& Name, const std::string& Value) {
                return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(Name.data())),
                                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(Value.data())),
                                  Name.size(), Value.size(), NGHTTP2_NV_FLAG_NONE};
            };
            const std::string statusName = ":status", lengthName = "content-length";
            // HTTP/2 requires pseudo-headers such as :status to come before ordinary ones.
            const nghttp2_nv headers[] = {pair(statusName, status), pair(lengthName, length)};
            nghttp2_data_provider body{};
            body.read_callback = &TConnection::ReadBody;
            nghttp2_submit_response(session, id, headers, 2, &body);
        }
        return next;
    }
};

void Serve(TShared& Shared, TlsStream& Client) {
    // The settings are copied once per connection, so a later SetDelay or SetRefuseBeyond affects
    // only connections served afterwards. The lock must be gone before the loop, because the
    // callbacks take the same mutex.
    std::unique_lock settingsLock(Shared.mutex);
    TConnection connection(Shared, Shared.delay, Shared.refuseBeyond);
    settingsLock.unlock();
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks,
                                                            &TConnection::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &TConnection::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &TConnection::OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &TConnection::OnStreamClose);
    nghttp2_session_server_new(&connection.session, callbacks, &connection);
    // The session keeps its own copy of the callbacks, so the table can go at once.
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, TestH2Server::kAnnouncedStreams}};
    // The server's first frame must be SETTINGS, so it is queued before anything else.
    nghttp2_submit_settings(connection.session, NGHTTP2_FLAG_NONE, settings, 1);

    char buffer[16384];
    for (;;) {
        // Answers are submitted before the send loop, so those now due leave in the same round.
        const auto next = connection.Answer();
        const std::uint8_t* out = nullptr;
        ssize_t size = 0;
        bool sent = true;
        // Each call yields one chunk, valid until the next call, and 0 once nothing is left to
        // send.
        while (sent && (size = nghttp2_session_mem_send(connection.session, &out)) > 0) {
            sent =
                Client.SendAll(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size));
        }
        // A session that wants neither to read nor to write is finished, for instance after a
        // GOAWAY.
        if (!sent || size < 0 || Shared.stopping ||
            (!nghttp2_session_want_read(connection.session) &&
             !nghttp2_session_want_write(connection.session))) {
            break;
        }
        auto wait = kPoll;
        if (next) {
            // The cast drops fractions, so a millisecond is added to avoid waking too early: 2.4
            // ms left gives a wait of 3 ms. An overdue answer gives 0, and a distant one is capped
            // at kPoll so the stop flag is still checked.
            wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  *next - Clock::now() + std::chrono::milliseconds(1)),
                              std::chrono::milliseconds(0), kPoll);
        }
        if (!Client.WaitReadable(wait)) {
            continue;
        }
        const std::size_t got = Client.Receive(buffer, sizeof buffer);
        if (got == 0 || nghttp2_session_mem_recv(
                            connection.session, reinterpret_cast<std::uint8_t*>(buffer), got) < 0) {
            break;
        }
    }
    {
        std::lock_guard lock(Shared.mutex);
        // Streams still in the map have had no close callback, so their share of the open count is
        // taken back here.
        Shared.open -= static_cast<int>(connection.streams.size());
    }
    nghttp2_session_del(connection.session);
}

}  // namespace

// Without a TLS acceptor there is neither listener nor thread, only the reason; the destructor
// recognises this by the thread not being joinable. Otherwise the port is known before the accept
// thread starts.
TestH2Server::TestH2Server(const std::string& Dir) : State_(std::make_unique<State>()) {
    State_->tls = TlsAcceptor::Create(Dir, State_->reason);
    if (!State_->tls) {
        return;
    }
    State_->listener = socket::ListenLoopback(State_->port);
    State_->acceptThread = std::thread([this] { State_->AcceptLoop(); });
}

TestH2Server::~TestH2Server() {
    State& s = *State_;
    if (!s.acceptThread.joinable()) {
        return;
    }
    {
        std::lock_guard lock(s.shared.mutex);
        s.shared.stopping = true;
        // Also a handshake that waits for its client ends.
        for (auto& [client, thread] : s.connections) {
            socket::Shutdown(client);
        }
    }
    // A connection of our own wakes the blocked accept.
    try {
        socket::Close(socket::ConnectLoopback(s.port));
    } catch (const std::exception&) {
        // If connecting fails, shutting down the listener is the other way to end the blocked
        // accept.
        socket::Shutdown(s.listener);
    }
    // The mutex is free by now, which matters because the accept loop and the end of Serve both
    // need it. After this join the list can no longer grow.
    s.acceptThread.join();
    for (auto& [client, thread] : s.connections) {
        thread.join();
        socket::Close(client);
    }
    socket::Close(s.listener);
}

bool TestH2Server::Available() const {
    return State_->tls != nullptr;
}

std::string TestH2Server::Reason() const {
    return State_->reason;
}

std::string TestH2Server::Url(const std::string& Path) const {
    return "https://localhost:" + std::to_string(State_->port) + Path;
}

void TestH2Server::On(const std::string& Path, TAnswer Answer) {
    On(Path, [Answer](const std::string&) { return Answer; });
}

// Replaces any earlier script for the path and also applies to connections already open. The path
// must be given without a query, since AnswerFor looks it up that way.
void TestH2Server::On(const std::string& Path, THandler Handler) {
    std::lock_guard lock(State_->shared.mutex);
    State_->shared.scripts[Path] = std::move(Handler);
}

TestH2Server::THandler TestH2Server::FailFirst(int Times, TAnswer Failure, TAnswer Then) {
    // The counter is shared because AnswerFor copies the handler for each request, and atomic
    // because connections run handlers at the same time. With Times = 2 the old values 0 and 1
    // give Failure, and 2 onwards gives Then.
    auto served = std::make_shared<std::atomic<int>>(0);
    return [=](const std::string&) { return served->fetch_add(1) < Times ? Failure : Then; };
}

void TestH2Server::SetDelay(std::chrono::milliseconds Delay) {
    std::lock_guard lock(State_->shared.mutex);
    State_->shared.delay = Delay;
}

void TestH2Server::SetRefuseBeyond(int Streams) {
    std::lock_guard lock(State_->shared.mutex);
    State_->shared.refuseBeyond = Streams;
}

int TestH2Server::RefusedStreams() const {
    std::lock_guard lock(State_->shared.mutex);
    // Each path is refused at most once, so the size of the set is also the number of refusals.
    return static_cast<int>(State_->shared.refused.size());
}

int TestH2Server::ConnectionCount() const {
    std::lock_guard lock(State_->shared.mutex);
    return State_->shared.connectionCount;
}

// Returns a copy of the paths, without queries, in the order in which their requests were answered
// from the scripts.
std::vector<std::string> TestH2Server::Requests() const {
    std::lock_guard lock(State_->shared.mutex);
    return State_->shared.requests;
}

int TestH2Server::MostOpenStreams() const {
    std::lock_guard lock(State_->shared.mutex);
    return State_->shared.mostOpen;
}

int TestH2Server::OpenStreams() const {
    std::lock_guard lock(State_->shared.mutex);
    return State_->shared.open;
}

}  // namespace qeva::test
