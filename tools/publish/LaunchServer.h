#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qeva::publish {

struct TServeOptions {
    std::string Directory = ".";
    std::string Address = "127.0.0.1";
    int Port = 0;  // 0: a free port
    // Both set: HTTPS with this certificate chain and key (PEM files).
    std::string TlsCertificate;
    std::string TlsKey;
};

// Turns a descriptor document into the same document signed for this request.
using TSignFunction = std::function<std::string(const std::string& Document)>;

// The launch server: serves a directory over HTTP(S). Every ".xml" file there
// is a descriptor template: it is answered with its root's "nonce" set to the
// request's "Qeva-Nonce" header (when sent) and signed for this request.
// Everything else is served as a static file.
class TLaunchServer {
  public:
    // Binds at once; raises std::runtime_error when that fails.
    TLaunchServer(TServeOptions Options, TSignFunction Sign);
    ~TLaunchServer();
    TLaunchServer(const TLaunchServer&) = delete;
    TLaunchServer& operator=(const TLaunchServer&) = delete;

    int Port() const;
    // "http://<address>:<port>" (or https).
    std::string BaseUrl() const;

    // Serves until Stop; returns then.
    void Run();
    // Serves on a thread of its own until Stop or destruction.
    void Start();
    // Any thread.
    void Stop();

  private:
    struct State;
    std::unique_ptr<State> State_;
};

// The template with the root element's "nonce" attribute set to Nonce (added
// when missing). Raises std::invalid_argument for a document without the root
// element.
std::string SetRootNonce(std::string_view Document, std::string_view Nonce);

// Whether a request path names a file inside the served directory: relative
// components only, no "..", no backslash, no colon, no NUL.
bool IsServablePath(std::string_view Path);

}  // namespace qeva::publish
