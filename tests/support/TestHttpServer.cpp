/*
 * Runs a scripted HTTP/1.1 server on a loopback port for tests. One thread accepts connections and
 * gives each its own thread, which cuts request heads out of the byte stream, records them, looks
 * up a handler by path and sends the response it returns. After each response, its kind and the
 * request's headers decide whether the connection stays open. A single mutex guards the scripts,
 * the recorded requests, the connection list and the stop flag; it is not held while a handler
 * runs or a response is sent. Destruction sets the flag, wakes the blocked threads and joins them.
 */
#include "support/TestHttpServer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/TestSocket.h"
#include "util/Text.h"

namespace qeva::test {

namespace {

// Header names and tokens compare without regard to ASCII case.
bool SameText(const std::string& A, const std::string& B) {
    // Equal sizes turn the prefix test into a test of the whole text.
    return A.size() == B.size() && StartsWithText(A, B);
}

// A status without a case of its own, such as the 416 of ServeFile, gets the text "Status".
// WithStatus also uses the text, plus a newline, as its body.
const char* Reason(int Status) {
    switch (Status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 206:
            return "Partial Content";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

std::string Chunk(const char* Data, std::size_t Size) {
    std::string length;
    // Puts the hex digits in front from the last one on: 7232 gives "0", "40", "c40", "1c40". The
    // test for an empty length lets size 0 still yield "0".
    for (std::size_t rest = Size; rest > 0 || length.empty(); rest /= 16) {
        length.insert(length.begin(), "0123456789abcdef"[rest % 16]);
    }
    return length + "\r\n" + std::string(Data, Size) + "\r\n";
}

// The head and Body; a flood follows on its own.
std::string Serialize(const TScriptedResponse& Response) {
    if (!Response.Raw.empty()) {
        return Response.Raw;
    }
    std::string text =
        "HTTP/1.1 " + std::to_string(Response.Status) + " " + Reason(Response.Status) + "\r\n";
    bool namesLength = false;
    for (const auto& [name, value] : Response.Headers) {
        namesLength = namesLength || SameText(name, "Content-Length");
    }
    // A flood that is not chunked gets no length here, so the client has to read until the
    // connection closes, which Answer brings about after the flood.
    if (Response.Chunked) {
        text += "Transfer-Encoding: chunked\r\n";
    } else if (!namesLength && Response.FloodBytes == 0) {
        text += "Content-Length: " + std::to_string(Response.Body.size()) + "\r\n";
    }
    for (const auto& [name, value] : Response.Headers) {
        text += name + ": " + value + "\r\n";
    }
    text += "\r\n";
    if (!Response.Chunked) {
        return text + Response.Body;
    }
    // A chunk of size 0 would end the body, so an empty Body adds none. When a flood follows, the
    // closing chunk is left to SendFlood.
    if (!Response.Body.empty()) {
        text += Chunk(Response.Body.data(), Response.Body.size());
    }
    return Response.FloodBytes == 0 ? text + "0\r\n\r\n" : text;
}

// Parses the head of a request (without its final empty line).
TRecordedRequest ParseHead(const std::string& Head) {
    TRecordedRequest request;
    std::size_t lineEnd = Head.find("\r\n");
    const std::string first = Head.substr(0, lineEnd);
    const std::size_t a = first.find(' ');
    // For "GET /a?x=1 HTTP/1.1" a is 3 and b is 10. Without a first space the search starts at
    // npos and finds nothing, so Method, Target and Version stay empty.
    const std::size_t b = first.find(' ', a == std::string::npos ? a : a + 1);
    if (a != std::string::npos && b != std::string::npos) {
        request.Method = first.substr(0, a);
        request.Target = first.substr(a + 1, b - a - 1);
        request.Version = first.substr(b + 1);
    }
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = Head.find("\r\n", start);
        // On the last line lineEnd is npos; the count is then larger than what remains and substr
        // clips it to the rest of Head.
        const std::string line = Head.substr(start, lineEnd - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::size_t valueStart = colon + 1;
        while (valueStart < line.size() && line[valueStart] == ' ') {
            ++valueStart;
        }
        request.Headers.emplace_back(line.substr(0, colon), line.substr(valueStart));
    }
    return request;
}

}  // namespace

std::string TRecordedRequest::Header(const std::string& Name) const {
    for (const auto& [name, value] : Headers) {
        if (SameText(name, Name)) {
            return value;
        }
    }
    return {};
}

TScriptedResponse TScriptedResponse::Ok(std::string Body) {
    TScriptedResponse response;
    response.Body = std::move(Body);
    return response;
}

TScriptedResponse TScriptedResponse::WithStatus(int Status, THeaderList Headers) {
    TScriptedResponse response;
    response.Status = Status;
    response.Headers = std::move(Headers);
    response.Body = std::string(Reason(Status)) + "\n";
    return response;
}

TScriptedResponse TScriptedResponse::Close() {
    TScriptedResponse response;
    response.Action = TAction::CloseWithoutAnswer;
    return response;
}

TScriptedResponse TScriptedResponse::Flood(std::uint64_t Bytes, bool Chunked) {
    TScriptedResponse response;
    response.FloodBytes = Bytes;
    response.Chunked = Chunked;
    return response;
}

TScriptedResponse TScriptedResponse::Trickle(std::string Body, std::size_t Piece,
                                             std::chrono::milliseconds Pause) {
    TScriptedResponse response = Ok(std::move(Body));
    response.HeadAtOnce = true;
    response.ChunkSize = Piece;
    response.ChunkPause = Pause;
    return response;
}

// The count covers the serialized text from the status line on, not the body alone: StallAfter(10)
// sends "HTTP/1.1 2" and stops in the middle of the status.
TScriptedResponse TScriptedResponse::StallAfter(std::size_t Bytes) {
    TScriptedResponse response;
    response.Action = TAction::Stall;
    response.StallAfterBytes = Bytes;
    return response;
}

struct TestHttpServer::State {
    struct Connection {
        // Set back to kInvalid once closed, which tells the destructor to leave it alone.
        socket::THandle socket = socket::kInvalid;
        std::thread thread;
    };

    socket::THandle listener = socket::kInvalid;
    int port = 0;
    std::thread acceptThread;

    mutable std::mutex mutex;
    std::condition_variable stopped;
    bool stopping = false;
    std::map<std::string, THandler> scripts;
    std::vector<TRecordedRequest> requests;
    // A list, because each connection's thread holds a reference to its element, which later
    // additions must not move. Elements stay after their connection is closed, so the size gives
    // the next number and counts all accepted connections.
    std::list<Connection> connections;

    void AcceptLoop() {
        for (;;) {
            const socket::THandle client = socket::Accept(listener);
            // The destructor sets the flag under the same mutex, so a new connection is either in
            // the list in time to be shut down there or is closed here.
            std::lock_guard lock(mutex);
            if (client == socket::kInvalid || stopping) {
                if (client != socket::kInvalid) {
                    socket::Close(client);
                }
                return;
            }
            Connection& connection = connections.emplace_back();
            connection.socket = client;
            const int number = static_cast<int>(connections.size());
            connection.thread =
                std::thread([this, &connection, number] { Serve(connection, number); });
        }
    }

    // Waits until the server stops or the pause is over; true when stopping.
    bool Pause(std::chrono::milliseconds Duration) {
        std::unique_lock lock(mutex);
        // The predicate is tested before any waiting, so a stop signalled earlier is not missed,
        // and a pause of zero still reports it.
        return stopped.wait_for(lock, Duration, [this] { return stopping; });
    }

    void CloseConnection(Connection& Client) {
        // Closing and marking under one lock keep the destructor from shutting down a handle that
        // is closed already and that the system may have given to another socket.
        std::lock_guard lock(mutex);
        socket::Close(Client.socket);
        Client.socket = socket::kInvalid;
    }

    void Serve(Connection& Client, int Number) {
        const socket::THandle s = Client.socket;
        std::string pending;
        char buffer[16384];
        for (;;) {
            std::size_t headEnd;
            // A head may come in several pieces, or together with the start of the next one; bytes
            // past its end stay in pending for the next round.
            while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
                const std::size_t got = socket::Receive(s, buffer, sizeof buffer);
                if (got == 0) {
                    CloseConnection(Client);
                    return;
                }
                pending.append(buffer, got);
            }
            TRecordedRequest request = ParseHead(pending.substr(0, headEnd));
            pending.erase(0, headEnd + 4);
            request.Connection = Number;
            const std::string path = request.Target.substr(0, request.Target.find('?'));

            // Copied under the mutex and called after its release, so a script may itself call On
            // or Requests without a deadlock, and a slow one does not hold up other connections.
            THandler handler;
            {
                std::lock_guard lock(mutex);
                // Recorded before the script is looked up and run, so requests that end in 404 or
                // in a throwing script are listed too.
                requests.push_back(request);
                const auto found = scripts.find(path);
                if (found != scripts.end()) {
                    handler = found->second;
                }
            }
            TScriptedResponse response = TScriptedResponse::WithStatus(404);
            if (handler) {
                // A failing script answers 500 with its message instead of
                // ending the test process.
                try {
                    response = handler(request);
                } catch (const std::exception& error) {
                    response = TScriptedResponse::WithStatus(500);
                    response.Body = error.what();
                }
            }
            if (!Answer(s, response) || SameText(request.Header("Connection"), "close")) {
                CloseConnection(Client);
                return;
            }
        }
    }

    // False when the connection is to be closed.
    bool Answer(socket::THandle S, const TScriptedResponse& Response) {
        using TAction = TScriptedResponse::TAction;
        const std::string text = Serialize(Response);
        switch (Response.Action) {
            case TAction::CloseWithoutAnswer:
                return false;
            case TAction::Stall:
                socket::SendAll(S, text.data(), std::min(Response.StallAfterBytes, text.size()));
                // The wait ends early when the server stops; until then the client has an open
                // connection on which nothing more arrives.
                Pause(std::chrono::hours(24));
                return false;
            case TAction::Respond:
                break;
        }
        // With ChunkSize 0 one step covers the whole text. Trickle("abcdefg", 3, Pause) sends the
        // head, then "abc", "def" and "g", with a pause before each of these three.
        const std::size_t step = Response.ChunkSize == 0 ? text.size() : Response.ChunkSize;
        const std::size_t headEnd = text.find("\r\n\r\n");
        for (std::size_t at = 0, size = 0; at < text.size(); at += size) {
            if (at > 0 && Pause(Response.ChunkPause)) {
                return false;
            }
            size = std::min(step, text.size() - at);
            if (at == 0 && Response.HeadAtOnce && headEnd != std::string::npos) {
                size = headEnd + 4;
            }
            if (!socket::SendAll(S, text.data() + at, size)) {
                return false;
            }
        }
        // Returning false closes the connection, the one sign of the end for a flood without
        // chunks.
        if (Response.FloodBytes > 0) {
            SendFlood(S, Response);
            return false;
        }
        return !Response.CloseAfter;
    }

    void SendFlood(socket::THandle S, const TScriptedResponse& Response) {
        const std::string block(16384, 'f');
        for (std::uint64_t left = Response.FloodBytes; left > 0;) {
            // A flood of 40000 bytes goes out as 16384, 16384 and 7232.
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            const std::string piece =
                Response.Chunked ? Chunk(block.data(), size) : block.substr(0, size);
            if (!socket::SendAll(S, piece.data(), piece.size())) {
                return;
            }
            left -= size;
            // Taken after the send, so a slow client does not block the other threads. The check
            // lets the destructor end a flood whose client keeps reading.
            std::lock_guard lock(mutex);
            if (stopping) {
                return;
            }
        }
        if (Response.Chunked) {
            socket::SendAll(S, "0\r\n\r\n", 5);
        }
    }
};

TestHttpServer::TestHttpServer() : State_(std::make_unique<State>()) {
    // The port is settled before the accept thread starts and not changed afterwards, so it is
    // read without the mutex.
    State_->listener = socket::ListenLoopback(State_->port);
    State_->acceptThread = std::thread([this] { State_->AcceptLoop(); });
}

// The order matters. Flag and shutdowns come first, to free threads blocked on a socket or in
// Pause. The accept thread is joined next, after which the list can no longer grow and is walked
// without the mutex. Holding the mutex during the joins would deadlock with CloseConnection. The
// listener is closed last, when no accept uses it.
TestHttpServer::~TestHttpServer() {
    State& s = *State_;
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
        for (auto& connection : s.connections) {
            if (connection.socket != socket::kInvalid) {
                socket::Shutdown(connection.socket);
            }
        }
    }
    s.stopped.notify_all();
    // A connection of our own wakes the blocked accept.
    try {
        // AcceptLoop finds the flag set once its accept returns, closes this connection and ends.
        socket::Close(socket::ConnectLoopback(s.port));
    } catch (const std::exception&) {
        socket::Shutdown(s.listener);
    }
    s.acceptThread.join();
    for (auto& connection : s.connections) {
        connection.thread.join();
    }
    socket::Close(s.listener);
}

TestHttpServer::THandler TestHttpServer::ServeFile(std::string Body, TRangeHandling Ranges,
                                                   std::uint64_t CutEvery) {
    // Serve copies the handler for each request; the shared pointer keeps those copies from
    // duplicating the file.
    auto body = std::make_shared<const std::string>(std::move(Body));
    return [body, Ranges, CutEvery](const TRecordedRequest& Request) {
        const std::uint64_t size = body->size();
        std::uint64_t from = 0;
        const std::string range = Request.Header("Range");
        // A closed range "bytes=A-B" of a file is answered as a file server
        // does, exactly that part.
        if (Ranges == TRangeHandling::Honour && range.rfind("bytes=", 0) == 0 &&
            range.back() != '-') {
            // For "bytes=2-99" of a 10-byte body, first is 2 and last is capped to 9, which gives
            // 8 bytes and "bytes 2-9/10".
            const std::size_t dash = range.find('-');
            const std::uint64_t first = std::stoull(range.substr(6, dash - 6));
            const std::uint64_t last =
                std::min<std::uint64_t>(std::stoull(range.substr(dash + 1)), size - 1);
            // For an empty body size - 1 wraps around to the largest value, so the size needs its
            // own test. A start past the end, such as "bytes=12-15" of 10 bytes, leaves last at 9
            // and is refused as well.
            if (size == 0 || first > last) {
                TScriptedResponse refused = TScriptedResponse::WithStatus(416);
                refused.Headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
                return refused;
            }
            TScriptedResponse part;
            part.Status = 206;
            part.Headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                           std::to_string(last) + "/" +
                                                           std::to_string(size));
            part.Body = body->substr(static_cast<std::size_t>(first),
                                     static_cast<std::size_t>(last - first + 1));
            return part;
        }
        if (Ranges != TRangeHandling::Ignore && range.rfind("bytes=", 0) == 0 &&
            range.back() == '-') {
            // The count leaves out "bytes=" and the final dash: "bytes=40-" has 9 characters, so 2
            // are taken, "40".
            from = std::stoull(range.substr(6, range.size() - 7));
        }
        // An open range that starts at or past the end is answered with the whole body and status
        // 200, not with 416.
        if (from >= size) {
            from = 0;
        }
        TScriptedResponse response;
        // With 10 bytes and from 4 the rest is 6; LongContentLength announces 7 and
        // WholeContentLength 10. Naming the length in Headers keeps Serialize from adding the true
        // one.
        std::uint64_t announced = size - from;
        if (from > 0 && Ranges == TRangeHandling::LongContentLength) {
            announced += 1;
        } else if (from > 0 && Ranges == TRangeHandling::WholeContentLength) {
            announced = size;
        }
        response.Headers.emplace_back("Content-Length", std::to_string(announced));
        // A body shorter than announced ends with the connection.
        response.CloseAfter = announced != size - from;
        if (from > 0) {
            response.Status = 206;
            // The subtraction cannot wrap, since from is above 0 here. The body still starts at
            // from, so just the header is off.
            const std::uint64_t shown =
                Ranges == TRangeHandling::WrongContentRange ? from - 1 : from;
            response.Headers.emplace_back("Content-Range", "bytes " + std::to_string(shown) + "-" +
                                                               std::to_string(size - 1) + "/" +
                                                               std::to_string(size));
        }
        std::uint64_t length = size - from;
        // With 10 bytes and CutEvery 4, a first request gets 4 bytes, "bytes=4-" 4 more and
        // "bytes=8-" the last 2, uncut. The announced length stays that of the full rest, which
        // shows the client the cut.
        if (CutEvery > 0 && length > CutEvery) {
            length = CutEvery;
            response.CloseAfter = true;
        }
        response.Body =
            body->substr(static_cast<std::size_t>(from), static_cast<std::size_t>(length));
        return response;
    };
}

TestHttpServer::THandler TestHttpServer::FailFirst(int Times, TScriptedResponse Failure,
                                                   THandler Then) {
    // Shared by all copies of the handler, as a counter of its own in each would start anew with
    // each request; atomic because connections are served in parallel.
    auto served = std::make_shared<std::atomic<int>>(0);
    return [=](const TRecordedRequest& Request) {
        // fetch_add returns the count before this request: with Times 2, the requests that see 0
        // and 1 fail, and from 2 on Then answers.
        return served->fetch_add(1) < Times ? Failure : Then(Request);
    };
}

int TestHttpServer::Port() const {
    return State_->port;
}

std::string TestHttpServer::Url(const std::string& Path) const {
    return "http://127.0.0.1:" + std::to_string(State_->port) + Path;
}

void TestHttpServer::On(const std::string& Path, TScriptedResponse Response) {
    On(Path, [Response](const TRecordedRequest&) { return Response; });
}

void TestHttpServer::On(const std::string& Path, THandler Handler) {
    std::lock_guard lock(State_->mutex);
    // A request already being answered goes on with the copy of the old script that Serve took.
    State_->scripts[Path] = std::move(Handler);
}

std::vector<TRecordedRequest> TestHttpServer::Requests() const {
    std::lock_guard lock(State_->mutex);
    return State_->requests;
}

int TestHttpServer::ConnectionCount() const {
    std::lock_guard lock(State_->mutex);
    return static_cast<int>(State_->connections.size());
}

}  // namespace qeva::test
