// serve: the reference launch server. Descriptor templates (".xml") are
// answered with the request's nonce and signed per request; other files are
// served as they are. Runs until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Commands.h"
#include "LaunchServer.h"
#include "Serve.h"
#include "Signer.h"

namespace qeva::publish {

namespace {

const char* const kServeUsage =
    "usage: qeva-publish serve --key PRIVATE.pem [--dir DIR] [--address ADDRESS] [--port PORT]\n"
    "                          [--tls-cert CERT.pem --tls-key KEY.pem]\n"
    "  Serves DIR (default: the current directory) on ADDRESS (default 127.0.0.1) at PORT\n"
    "  (default 0: a free port, printed). Every .xml file there is a descriptor template,\n"
    "  answered with the request's Qeva-Nonce and signed with PRIVATE.pem for that request.\n";

int ParsePort(const std::string& Text) {
    std::size_t used = 0;
    int port = -1;
    try {
        port = std::stoi(Text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != Text.size() || port < 0 || port > 65535) {
        throw TUsageError("--port needs a number from 0 to 65535");
    }
    return port;
}

std::string Option(const TArguments& Args, const std::string& Name, std::string Default) {
    const auto found = Args.Options.find(Name);
    return found == Args.Options.end() ? std::move(Default) : found->second;
}

}  // namespace

int RunServe(const std::vector<std::string>& Args) {
    for (const auto& arg : Args) {
        if (arg == "--help" || arg == "-h") {
            std::cout << kServeUsage;
            return kExitOk;
        }
    }
    const TArguments args = TArguments::Parse(
        Args, {"--key", "--dir", "--address", "--port", "--tls-cert", "--tls-key"}, 0);
    TServeOptions options;
    options.Directory = Option(args, "--dir", ".");
    options.Address = Option(args, "--address", "127.0.0.1");
    options.Port = ParsePort(Option(args, "--port", "0"));
    options.TlsCertificate = Option(args, "--tls-cert", "");
    options.TlsKey = Option(args, "--tls-key", "");
    if (options.TlsCertificate.empty() != options.TlsKey.empty()) {
        throw TUsageError("--tls-cert and --tls-key go together");
    }
    const TPrivateKey key = TPrivateKey::Load(args.Required("--key"));
    if (key.Bits() != kKeyBits) {
        throw std::runtime_error("the key has " + std::to_string(key.Bits()) +
                                 " bits; the launcher needs " + std::to_string(kKeyBits));
    }

    // Block the stop signals in every thread (the server's included) so that
    // one thread of ours receives them and stops the server in order.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::mutex signing;
    TLaunchServer server(options, [&key, &signing](const std::string& Document) {
        const std::lock_guard lock(signing);
        return SignDocument(Document, key);
    });
    std::cout << "Serving " << options.Directory << " at " << server.BaseUrl() << "/" << std::endl;

    std::thread waiter([&server, &stopSignals] {
        int received = 0;
        sigwait(&stopSignals, &received);
        server.Stop();
    });
    server.Run();
    // Run also ends when the server fails; then wake the waiter ourselves.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    std::cout << "Stopped." << std::endl;
    return kExitOk;
}

}  // namespace qeva::publish
