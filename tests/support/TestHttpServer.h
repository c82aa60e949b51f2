#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qeva::test {

using THeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct TRecordedRequest {
    std::string Method;
    std::string Target;   // as sent, e.g. "/app/descriptor.xml?x=1"
    std::string Version;  // e.g. "HTTP/1.1"
    THeaderList Headers;  // in the order sent, names as written
    int Connection = 0;   // 1-based number of the connection it came on

    // The value of the first header of that name (ASCII case-insensitive), or
    // empty text.
    std::string Header(const std::string& Name) const;
};

// What the server does with a request for one path.
struct TScriptedResponse {
    enum class TAction {
        Respond,             // send the response below
        CloseWithoutAnswer,  // close the connection without sending a byte
        Stall,               // send StallAfterBytes of the response, then nothing
    };

    TAction Action = TAction::Respond;
    int Status = 200;
    THeaderList Headers;  // extra headers, e.g. {"Location", "/elsewhere"}
    // "Content-Length" is sent unless Headers name one, the body is chunked
    // or there is a flood.
    std::string Body;
    // Sent verbatim instead of a built response when not empty.
    std::string Raw;
    // Send the response in pieces of this many bytes with a pause between
    // them (0: all at once).
    std::size_t ChunkSize = 0;
    std::chrono::milliseconds ChunkPause{0};
    // The head in one piece before the pieces of the rest: a server that
    // answers at once and then trickles its body.
    bool HeadAtOnce = false;
    std::size_t StallAfterBytes = 0;
    // After Body, this many more bytes that end only when the client hangs
    // up; then the connection is closed (it also ends a plain body).
    std::uint64_t FloodBytes = 0;
    // The body (and flood) in chunked transfer encoding.
    bool Chunked = false;
    // Close the connection once the response is out: a body shorter than the
    // Content-Length named in Headers then arrives cut off.
    bool CloseAfter = false;

    static TScriptedResponse Ok(std::string Body);
    static TScriptedResponse WithStatus(int Status, THeaderList Headers = {});
    static TScriptedResponse Close();
    static TScriptedResponse StallAfter(std::size_t Bytes);
    static TScriptedResponse Flood(std::uint64_t Bytes, bool Chunked);
    // A 200 whose head comes at once and whose body follows Piece bytes at a
    // time, Pause apart.
    static TScriptedResponse Trickle(std::string Body, std::size_t Piece,
                                     std::chrono::milliseconds Pause);
};

// How ServeFile treats a request that asks for "Range: bytes=N-".
enum class TRangeHandling {
    Honour,             // 206 with the rest and its Content-Range, or with the part "A-B" asked
    Ignore,             // 200 with the whole body
    WrongContentRange,  // 206 with the rest, but a Content-Range one byte off
    // 206 with the rest and its Content-Range, but a Content-Length one byte
    // longer than the rest, or that of the whole file.
    LongContentLength,
    WholeContentLength,
};

// A scriptable HTTP/1.1 server on 127.0.0.1 with a port chosen by the system,
// running from construction to destruction. It serves persistent connections,
// one thread per connection. Paths without a script get 404. A stalled
// connection is held until the server is destroyed.
class TestHttpServer {
  public:
    using THandler = std::function<TScriptedResponse(const TRecordedRequest& Request)>;

    TestHttpServer();
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    int Port() const;
    // "http://127.0.0.1:<port>" + Path.
    std::string Url(const std::string& Path) const;

    // Scripts are matched on the target without its query; the last one set
    // for a path wins. Any thread, also while requests are served.
    void On(const std::string& Path, TScriptedResponse Response);
    void On(const std::string& Path, THandler Handler);

    // A file server's answers for Body. With CutEvery above 0 every response
    // breaks off after that many bytes of body, as a failing link does.
    static THandler ServeFile(std::string Body, TRangeHandling Ranges = TRangeHandling::Honour,
                              std::uint64_t CutEvery = 0);
    // Answers the first Times requests with Failure, the others with Then.
    static THandler FailFirst(int Times, TScriptedResponse Failure, THandler Then);

    std::vector<TRecordedRequest> Requests() const;
    int ConnectionCount() const;

  private:
    struct State;
    std::unique_ptr<State> State_;
};

}  // namespace qeva::test
