#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qeva::test {

// A scriptable HTTP/2 server on 127.0.0.1 with a port chosen by the system,
// running from construction to destruction: TLS with the tests' certificate
// for DNS:localhost, whose handshake (ALPN) agrees on HTTP/2. One thread per
// connection; it announces room for kAnnouncedStreams streams at once. Paths
// without a script get 404.
//
// Natively it runs in this process; the Windows build has no TLS server of
// its own, and there Available() is false.
class TestH2Server {
  public:
    static constexpr std::uint32_t kAnnouncedStreams = 128;
    // RST_STREAM codes.
    static constexpr std::uint32_t kInternalError = 2;
    static constexpr std::uint32_t kRefusedStream = 7;

    struct TAnswer {
        enum class TAction {
            Respond,
            Reset,  // RST_STREAM with ResetCode instead of an answer
            Hold,   // no answer at all: the stream stays open
        };
        TAction Action = TAction::Respond;
        int Status = 200;
        std::string Body;
        std::uint32_t ResetCode = kInternalError;
        // Respond: the stream is reset (INTERNAL_ERROR) once this many bytes
        // of the body are out; the length announced is the whole body's.
        std::optional<std::size_t> ResetAfter;

        static TAnswer Ok(std::string Body);
        static TAnswer WithStatus(int Status);
        // Reset before any answer.
        static TAnswer Reset(std::uint32_t Code = kInternalError);
        // Reset in the middle of the body.
        static TAnswer CutByReset(std::string Body, std::size_t Bytes);
        static TAnswer Hold();
    };
    using THandler = std::function<TAnswer(const std::string& Path)>;

    // Dir: where the certificates are (its ca.pem is what clients trust).
    explicit TestH2Server(const std::string& Dir);
    ~TestH2Server();
    TestH2Server(const TestH2Server&) = delete;
    TestH2Server& operator=(const TestH2Server&) = delete;

    bool Available() const;
    // Why it is not available.
    std::string Reason() const;
    // "https://localhost:<port>" + Path.
    std::string Url(const std::string& Path) const;

    // Scripts are matched on the path without its query; the last one set
    // for a path wins. Any thread.
    void On(const std::string& Path, TAnswer Answer);
    void On(const std::string& Path, THandler Handler);
    // Answers the first Times requests with Failure, the others with Then.
    static THandler FailFirst(int Times, TAnswer Failure, TAnswer Then);

    // Every answer goes out this long after its request came, as over a
    // link with that round-trip time. Before the first request.
    void SetDelay(std::chrono::milliseconds Delay);
    // A request that finds this many streams of its connection open already
    // is refused (RST_STREAM REFUSED_STREAM), whatever the server announced,
    // as a server does with a client that did not wait for its settings.
    // Each path is refused once at most, so that a client that asks again
    // gets every file whatever the timing. 0: none is refused. Before the
    // first request.
    void SetRefuseBeyond(int Streams);
    // How many streams were refused so far.
    int RefusedStreams() const;

    int ConnectionCount() const;
    // The paths asked for, in the order the requests came.
    std::vector<std::string> Requests() const;
    // The most streams that were open at once on one connection.
    int MostOpenStreams() const;
    // The streams open now, on all connections.
    int OpenStreams() const;

  private:
    struct State;
    std::unique_ptr<State> State_;
};

}  // namespace qeva::test
