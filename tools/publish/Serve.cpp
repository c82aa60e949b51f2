// serve: the reference launch server. Descriptor templates (named
// "*.qeva.xml" unless --templates says otherwise) are answered with the
// request's nonce and signed per request; other files are served as they
// are. Runs until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Commands.h"
#include "LaunchServer.h"
#include "Serve.h"
#include "Signer.h"

namespace qeva::publish {

const char* const kServeUsage =
    "usage: qeva-publish serve --key PRIVATE.pem... [--dir DIR] [--address ADDRESS] [--port PORT]\n"
    "                          [--templates GLOB...] [--tls-cert CERT.pem --tls-key KEY.pem]\n"
    "                          [--threads N] [--quiet] [--max-connections N] [--max-per-address "
    "N]\n"
    "  Serves DIR (default: the current directory) on ADDRESS (default 127.0.0.1) at PORT\n"
    "  (default 0: a free port, printed). A file whose name below DIR matches GLOB (default\n"
    "  *.qeva.xml; \"*\" also matches \"/\"; --templates again for more) and whose root is\n"
    "  <qeva-launch-descriptor> is a descriptor template: it is answered with the request's\n"
    "  Qeva-Nonce and signed with each PRIVATE.pem (P-256 or RSA, both kinds on one element)\n"
    "  for that request. A request for a template without a Qeva-Nonce header of 1 to 64\n"
    "  hexadecimal digits gets 400 (sign a static descriptor once with 'qeva-publish sign').\n"
    "  A request for DIR/NAME with \"Qeva-Platform: P\" (1 to 32 of a-z 0-9 _ -) gets the\n"
    "  template DIR/P/NAME when there is one (e.g. myapp/win64/launch.qeva.xml for 64-bit\n"
    "  Windows), DIR/NAME otherwise; these answers carry \"Vary: Qeva-Platform\".\n"
    "  Every other file, other .xml files included, is served as it is; a GET for one byte\n"
    "  range (Range: bytes=A-B, A- or -N) gets that range.\n"
    "  N descriptors are signed at once (default: one per core). One line per request goes\n"
    "  to standard output (method, path, status, bytes, time) unless --quiet.\n"
    "  Made to face the internet: only files inside DIR, GET and HEAD without a body,\n"
    "  headers within 5 s (10 s on a kept-alive connection), at most --max-connections open\n"
    "  at once (default: what the open-file limit allows, at most 16384) and\n"
    "  --max-per-address from one address other than a loopback one (default 64, 0: no cap).\n"
    "  A request head a proxy could read otherwise gets 400 and ends its connection: a NUL,\n"
    "  a bare CR or LF, a folded field, white space before a colon, a second Content-Length,\n"
    "  Transfer-Encoding or Host, or HTTP/1.1 without Host. HTTPS is TLS 1.2 or 1.3 with\n"
    "  ECDHE and AES-GCM or ChaCha20-Poly1305 only; a client may not renegotiate.\n"
    "  No PRIVATE.pem nor KEY.pem may lie inside DIR, by path or as a hard link: serve\n"
    "  refuses to start; a key linked in while it serves gets 404.\n";

namespace {

// Goes to standard error when at least one loaded key is RSA; the server starts all the same.
const char* const kRsaWarning =
    "qeva-publish serve: warning: an RSA key signs per request in the older kind, whose\n"
    "  signed content a client can re-cut: a captured descriptor can then be replayed past\n"
    "  its nonce, and a server that signs whatever nonce it is sent is a signing oracle for\n"
    "  forgeries. Move to a P-256 key (qeva-publish keygen): see \"Moving from an RSA key to\n"
    "  a P-256 key\" in docs/publishing.md.\n";

// Accepts a decimal number from Low to High, both included, and raises TUsageError for anything
// else. The number must reach to the last character: for "80x" stoi reads two of three characters,
// so used is 2 and the text is refused.
int ParseNumber(const std::string& Name, const std::string& Text, int Low, int High) {
    std::size_t used = 0;
    // Starts below the Low of 0 that the callers pass. This is what refuses an empty text, where
    // used and Text.size() are both 0 and the length test alone would let it through.
    int number = -1;
    try {
        number = std::stoi(Text, &used);
    } catch (const std::exception&) {
        // Reached for text that starts with no number and for one too large for int; number is
        // still -1 then, so the range test refuses both.
        used = 0;
    }
    if (used != Text.size() || number < Low || number > High) {
        throw TUsageError(Name + " needs a number from " + std::to_string(Low) + " to " +
                          std::to_string(High));
    }
    return number;
}

}  // namespace

// Checks the options first, then loads the keys, and only then builds the server, so a usage error
// or an unreadable key ends the command before anything is served.
int RunServe(const std::vector<std::string>& Args) {
    const TArguments args =
        TArguments::Parse(Args,
                          TOptionSpec{{"--dir", "--address", "--port", "--tls-cert", "--tls-key",
                                       "--threads", "--max-connections", "--max-per-address"},
                                      {"--key", "--templates"},
                                      {"--quiet"}},
                          0);
    TServeOptions options;
    options.Directory = args.Optional("--dir", ".");
    options.Address = args.Optional("--address", "127.0.0.1");
    options.Port = ParseNumber("--port", args.Optional("--port", "0"), 0, 65535);
    options.TlsCertificate = args.Optional("--tls-cert");
    options.TlsKey = args.Optional("--tls-key");
    // For --threads and --max-connections a 0 selects the default that the usage text describes.
    // For --max-per-address below, 0 means no cap, which is why its default is spelled out as 64.
    options.Threads =
        static_cast<unsigned>(ParseNumber("--threads", args.Optional("--threads", "0"), 0, 1024));
    options.MaxConnections = static_cast<unsigned>(
        ParseNumber("--max-connections", args.Optional("--max-connections", "0"), 0, 1000000));
    options.MaxPerAddress = static_cast<unsigned>(
        ParseNumber("--max-per-address", args.Optional("--max-per-address", "64"), 0, 1000000));
    // Patterns from the command line replace the default list instead of adding to it: with
    // --templates alone, *.qeva.xml files match only if that pattern is given again.
    if (const auto templates = args.List("--templates"); !templates.empty()) {
        options.Templates = templates;
    }
    for (const auto& pattern : options.Templates) {
        if (pattern.empty()) {
            throw TUsageError("--templates needs a pattern, such as *.qeva.xml");
        }
    }
    // True when exactly one of the two is given; both (HTTPS) or neither (plain HTTP) pass.
    if (options.TlsCertificate.empty() != options.TlsKey.empty()) {
        throw TUsageError("--tls-cert and --tls-key go together");
    }
    const std::vector<std::string> keyPaths = args.List("--key");
    if (keyPaths.empty()) {
        throw TUsageError("--key is required");
    }
    const std::vector<TPrivateKey> keys = LoadSigningKeys(keyPaths);
    // The server gets the paths as well as the loaded keys, so that it can keep the key files
    // themselves from being served.
    options.KeyFiles = keyPaths;
    // Comes before the server is built because the default connection cap depends on the open-file
    // limit.
    RaiseOpenFileLimit();
    if (std::any_of(keys.begin(), keys.end(),
                    [](const TPrivateKey& Key) { return Key.Kind() == TKeyKind::kkRsa; })) {
        std::cerr << kRsaWarning;
    }
    // Declared before the server, as keys is, because the callbacks given to the server hold
    // references to both. The lock keeps the lines of requests that end at the same moment from
    // mixing.
    std::mutex output;
    if (!args.Has("--quiet")) {
        options.RequestLog = [&output](const std::string& Line) {
            const std::lock_guard lock(output);
            std::cout << Line << std::endl;
        };
    }

    // Block the stop signals in every thread (the server's included) so that
    // one thread of ours receives them and stops the server in order.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A new thread inherits the signal mask of the one that creates it, so this has to run before
    // the server or the waiter can start a thread. A thread left with these signals unblocked
    // could take one, and its default action would end the process without Stop.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Signing needs no lock: the key is only read, so requests sign at once
    // on as many cores as there are.
    TLaunchServer server(
        options, [&keys](const std::string& Document) { return SignDocument(Document, keys); });
    // The server exists by now, so BaseUrl can show the port picked when --port is 0.
    std::cout << "Serving " << options.Directory << " at " << server.BaseUrl() << "/" << std::endl;

    // sigwait takes the signal as an ordinary return value, not in a signal handler, so Stop may
    // lock and allocate freely here.
    std::thread waiter([&server, &stopSignals] {
        int received = 0;
        sigwait(&stopSignals, &received);
        server.Stop();
    });
    // Blocks this thread until the waiter calls Stop or the server ends by itself. If a real
    // signal already woke the waiter, the SIGTERM sent afterwards stays blocked in that thread and
    // does nothing.
    server.Run();
    // Run also ends when the server fails; then wake the waiter ourselves.
    pthread_kill(waiter.native_handle(), SIGTERM);
    // The waiter uses server and stopSignals by reference, so it must have ended before they are
    // destroyed.
    waiter.join();
    std::cout << "Stopped." << std::endl;
    return kExitOk;
}

}  // namespace qeva::publish
