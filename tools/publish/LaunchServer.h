#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TemplateChoice.h"

namespace qeva::publish {

struct TServeOptions {
    std::string Directory = ".";
    std::string Address = "127.0.0.1";
    int Port = 0;  // 0: a free port
    // Both set: HTTPS with this certificate chain and key (PEM files).
    std::string TlsCertificate;
    std::string TlsKey;
    // Descriptors signed at once; 0: one per core. Connections are handled
    // apart from the signing, on one event thread per core.
    unsigned Threads = 0;
    // The relative names ("/"-separated below Directory, MatchesGlob's
    // patterns, where "*" also matches "/") of the descriptor templates.
    std::vector<std::string> Templates = {std::string(kDefaultTemplatePattern)};
    // Receives one line per request: method, path, status, body bytes and
    // the time from the request's arrival to the end of the answer. Called
    // from the serving threads; none: no request log.
    std::function<void(const std::string& Line)> RequestLog;

    // What one client may hold. A connection must have sent the headers of
    // its first request within HeaderSeconds of being accepted, and those of
    // each following request within KeepAliveSeconds of the previous answer
    // (idle time included); otherwise it is closed.
    unsigned HeaderSeconds = 5;
    unsigned KeepAliveSeconds = 10;
    // The answer to the last request a connection may make closes it.
    unsigned MaxRequestsPerConnection = 100;
    // Connections open at once; 0: as many as the open-file limit allows, at
    // most 16,384.
    unsigned MaxConnections = 0;
    // Connections open at once from one address other than a loopback one
    // (a proxy on the same machine speaks for every client); 0: no cap.
    unsigned MaxPerAddress = 64;
    // The signing keys' files. These and TlsKey are never served: the server
    // refuses to start when one lies inside Directory, by its path or under
    // another name (a hard link), and answers 404 for a file opened while
    // serving that is one of them (a link made later), with a line on
    // standard error.
    std::vector<std::string> KeyFiles;
};

// Turns a descriptor document into the same document signed for this request.
using TSignFunction = std::function<std::string(const std::string& Document)>;

// The launch server: serves a directory over HTTP(S). A file is a
// descriptor template when its relative name matches one of Templates and
// its root element is "qeva-launch-descriptor": it is answered with its
// root's "nonce" set to the request's "Qeva-Nonce" header and signed for
// this request. A request for a template without a well-formed Qeva-Nonce
// gets 400: a signed descriptor without a nonce could be copied and replayed
// by anyone. A request with a well-formed "Qeva-Platform" header
// (IsPlatformToken) for the template DIR/NAME gets the template
// DIR/<platform>/NAME instead when there is one; DIR/NAME otherwise. Every
// answer to a request for a template's name says "Vary: Qeva-Platform".
// A file named like a template whose root is another element, or that is
// not well-formed (one line on standard error), is served as it is.
// Everything else is served as a static file, with "Accept-Ranges: bytes":
// a GET for one range of it (ParseByteRange) gets 206 with that range, or 416
// when it begins past the end. GET and HEAD are answered, with a
// Content-Length; other methods get 405.
//
// Made to face the internet: a request names a file inside the directory
// (links resolved) or gets 404; a request with a body gets 413 unread; a
// request line over 2 KiB gets 414, more than 100 header fields or 16 KiB of
// them 431 (a connection holds at most 32 KiB of request in memory); the
// time limits above close slow and idle connections. Each request that
// reaches the server gets its request-log line; a request refused by the
// HTTP library itself (too large for the connection's memory, malformed) or
// a connection closed for time gets one line on standard error instead.
class TLaunchServer {
  public:
    // Binds and starts answering at once; raises std::runtime_error when
    // that fails.
    TLaunchServer(TServeOptions Options, TSignFunction Sign);
    ~TLaunchServer();
    TLaunchServer(const TLaunchServer&) = delete;
    TLaunchServer& operator=(const TLaunchServer&) = delete;

    int Port() const;
    // "http://<address>:<port>" (or https).
    std::string BaseUrl() const;

    // Waits until Stop, then ends every connection and returns.
    void Run();
    // Serves until Stop or destruction, Run on a thread of its own.
    void Start();
    // Any thread.
    void Stop();

  private:
    struct State;
    std::unique_ptr<State> State_;
};

// The template with the root element's "nonce" attribute set to Nonce (added
// when missing); every other byte stays as it was. The root is found the way
// the launcher reads the document. Raises std::invalid_argument for a
// document that is not well-formed, whose root is not
// "qeva-launch-descriptor", that holds another element of that name, or
// whose root has two "nonce" attributes.
std::string SetRootNonce(std::string_view Document, std::string_view Nonce);

// Whether a decoded request path names a file inside the served directory by
// its text: "/" and then non-empty segments, none "." or "..", without
// backslash, colon or control characters. The file is then opened beneath
// the directory, so a link cannot lead out of it either.
bool IsServablePath(std::string_view Path);

// Raises this process's open-file limit to its hard limit, so that a server
// can hold thousands of connections; false when it could not.
bool RaiseOpenFileLimit();

}  // namespace qeva::publish
