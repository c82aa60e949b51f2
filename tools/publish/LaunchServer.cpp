#include "LaunchServer.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qeva::publish {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRoot = "<qeva-launch-descriptor";

bool IsSpace(char C) {
    return C == ' ' || C == '\t' || C == '\r' || C == '\n';
}

bool EndsWithNoCase(std::string_view Text, std::string_view Suffix) {
    if (Text.size() < Suffix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < Suffix.size(); ++i) {
        char c = Text[Text.size() - Suffix.size() + i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != Suffix[i]) {
            return false;
        }
    }
    return true;
}

// A nonce goes into an attribute value: only the digits a launcher sends.
bool IsAcceptableNonce(std::string_view Nonce) {
    if (Nonce.empty() || Nonce.size() > 64) {
        return false;
    }
    for (char c : Nonce) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        if (!hex) {
            return false;
        }
    }
    return true;
}

const char* ContentType(std::string_view Path) {
    struct Kind {
        const char* suffix;
        const char* type;
    };
    static const Kind kinds[] = {
        {".html", "text/html"},
        {".htm", "text/html"},
        {".txt", "text/plain"},
        {".css", "text/css"},
        {".js", "text/javascript"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".zip", "application/zip"},
        {".jar", "application/java-archive"},
        {".qeva-package", "application/zip"},
    };
    for (const auto& kind : kinds) {
        if (EndsWithNoCase(Path, kind.suffix)) {
            return kind.type;
        }
    }
    return "application/octet-stream";
}

std::string RequestLine(const httplib::Request& Request, const httplib::Response& Response,
                        std::chrono::steady_clock::time_point Start) {
    const auto elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start);
    const std::string length = Response.get_header_value("Content-Length");
    const std::string bytes =
        Request.method == "HEAD" ? "0"
                                 : (length.empty() ? std::to_string(Response.body.size()) : length);
    char time[32];
    std::snprintf(time, sizeof time, "%.1f", elapsed.count());
    // The path as the client sent it, bounded and without control characters.
    std::string path = Request.path.substr(0, 512);
    std::replace_if(
        path.begin(), path.end(), [](char C) { return static_cast<unsigned char>(C) < 0x20; }, '?');
    return Request.method + " " + path + " " + std::to_string(Response.status) + " " + bytes +
           " bytes " + time + " ms";
}

bool ReadFile(const fs::path& Path, std::string& Content) {
    std::ifstream in(Path, std::ios::binary);
    if (!in) {
        return false;
    }
    Content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

std::string SetRootNonce(std::string_view Document, std::string_view Nonce) {
    std::size_t start = Document.find(kRoot);
    while (start != std::string_view::npos) {
        const std::size_t after = start + kRoot.size();
        if (after < Document.size() &&
            (IsSpace(Document[after]) || Document[after] == '>' || Document[after] == '/')) {
            break;
        }
        start = Document.find(kRoot, after);
    }
    if (start == std::string_view::npos) {
        throw std::invalid_argument("no qeva-launch-descriptor element");
    }
    // Walk the start tag's attributes; quoted values may hold any character.
    std::size_t at = start + kRoot.size();
    while (at < Document.size()) {
        while (at < Document.size() && IsSpace(Document[at])) {
            ++at;
        }
        if (at >= Document.size() || Document[at] == '>' || Document[at] == '/') {
            break;
        }
        const std::size_t nameStart = at;
        while (at < Document.size() && Document[at] != '=' && !IsSpace(Document[at]) &&
               Document[at] != '>') {
            ++at;
        }
        const std::string_view name = Document.substr(nameStart, at - nameStart);
        if (at >= Document.size() || Document[at] != '=' || at + 1 >= Document.size()) {
            throw std::invalid_argument("malformed qeva-launch-descriptor element");
        }
        const char quote = Document[at + 1];
        const std::size_t valueStart = at + 2;
        const std::size_t valueEnd = Document.find(quote, valueStart);
        if ((quote != '"' && quote != '\'') || valueEnd == std::string_view::npos) {
            throw std::invalid_argument("malformed qeva-launch-descriptor element");
        }
        if (name == "nonce") {
            std::string result(Document.substr(0, valueStart));
            result += Nonce;
            result += Document.substr(valueEnd);
            return result;
        }
        at = valueEnd + 1;
    }
    if (at >= Document.size()) {
        throw std::invalid_argument("unterminated qeva-launch-descriptor element");
    }
    std::string result(Document.substr(0, at));
    result += " nonce=\"";
    result += Nonce;
    result += "\"";
    result += Document.substr(at);
    return result;
}

bool IsServablePath(std::string_view Path) {
    if (Path.empty() || Path.front() != '/') {
        return false;
    }
    std::size_t at = 1;
    while (at <= Path.size()) {
        std::size_t end = Path.find('/', at);
        if (end == std::string_view::npos) {
            end = Path.size();
        }
        const std::string_view part = Path.substr(at, end - at);
        if (part == "." || part == ".." ||
            part.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
            return false;
        }
        at = end + 1;
    }
    return true;
}

struct TLaunchServer::State {
    TServeOptions options;
    TSignFunction sign;
    std::unique_ptr<httplib::Server> server;
    int port = -1;
    std::thread thread;
    // When the request that each serving thread works on arrived: a
    // connection is served on one thread from its first byte to its log line.
    std::mutex startsLock;
    std::map<std::thread::id, std::chrono::steady_clock::time_point> starts;

    void Handle(const httplib::Request& Request, httplib::Response& Response) const {
        if (!IsServablePath(Request.path)) {
            Response.status = 404;
            return;
        }
        fs::path path = fs::u8path(options.Directory) / fs::u8path(Request.path.substr(1));
        std::error_code error;
        if (!fs::is_regular_file(path, error)) {
            Response.status = 404;
            return;
        }
        if (EndsWithNoCase(Request.path, ".xml")) {
            ServeDescriptor(Request, path, Response);
        } else {
            ServeStatic(path, Response);
        }
    }

    void ServeDescriptor(const httplib::Request& Request, const fs::path& Path,
                         httplib::Response& Response) const {
        std::string document;
        if (!ReadFile(Path, document)) {
            Response.status = 500;
            return;
        }
        const std::string nonce = Request.get_header_value("Qeva-Nonce");
        if (!nonce.empty()) {
            if (!IsAcceptableNonce(nonce)) {
                Response.status = 400;
                Response.set_content("Bad Qeva-Nonce\n", "text/plain");
                return;
            }
            document = SetRootNonce(document, nonce);
        }
        Response.set_content(sign(document), "application/xml");
    }

    static void ServeStatic(const fs::path& Path, httplib::Response& Response) {
        auto file = std::make_shared<std::ifstream>(Path, std::ios::binary);
        std::error_code error;
        const auto size = fs::file_size(Path, error);
        if (!*file || error) {
            Response.status = 500;
            return;
        }
        Response.set_content_provider(
            static_cast<std::size_t>(size), ContentType(Path.string()),
            [file](std::size_t Offset, std::size_t Length, httplib::DataSink& Sink) {
                char buffer[64 * 1024];
                file->seekg(static_cast<std::streamoff>(Offset));
                const std::size_t want = std::min(Length, sizeof buffer);
                file->read(buffer, static_cast<std::streamsize>(want));
                const auto got = file->gcount();
                if (got <= 0) {
                    return false;
                }
                return Sink.write(buffer, static_cast<std::size_t>(got));
            });
    }
};

TLaunchServer::TLaunchServer(TServeOptions Options, TSignFunction Sign)
    : State_(std::make_unique<State>()) {
    State& s = *State_;
    s.options = std::move(Options);
    s.sign = std::move(Sign);
    if (s.options.TlsCertificate.empty() != s.options.TlsKey.empty()) {
        throw std::runtime_error("HTTPS needs both a certificate and a key");
    }
    if (!s.options.TlsCertificate.empty()) {
        s.server = std::make_unique<httplib::SSLServer>(s.options.TlsCertificate.c_str(),
                                                        s.options.TlsKey.c_str());
    } else {
        s.server = std::make_unique<httplib::Server>();
    }
    if (!s.server->is_valid()) {
        throw std::runtime_error("Unable to load the TLS certificate or key");
    }
    const unsigned threads = s.options.Threads != 0
                                 ? s.options.Threads
                                 : std::max(8u, std::thread::hardware_concurrency());
    s.server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // A proxy in front keeps its connections open for many requests.
    s.server->set_keep_alive_max_count(1000);
    if (s.options.RequestLog) {
        s.server->set_pre_routing_handler([&s](const httplib::Request&, httplib::Response&) {
            const std::lock_guard lock(s.startsLock);
            s.starts[std::this_thread::get_id()] = std::chrono::steady_clock::now();
            return httplib::Server::HandlerResponse::Unhandled;
        });
        s.server->set_logger(
            [&s](const httplib::Request& Request, const httplib::Response& Response) {
                std::chrono::steady_clock::time_point start;
                {
                    const std::lock_guard lock(s.startsLock);
                    start = s.starts[std::this_thread::get_id()];
                }
                s.options.RequestLog(RequestLine(Request, Response, start));
            });
    }
    s.server->Get(".*", [&s](const httplib::Request& Request, httplib::Response& Response) {
        try {
            s.Handle(Request, Response);
        } catch (const std::exception& error) {
            std::cerr << "serve: " << Request.path << ": " << error.what() << "\n";
            Response.status = 500;
            Response.set_content(std::string(error.what()) + "\n", "text/plain");
        }
    });
    if (s.options.Port == 0) {
        s.port = s.server->bind_to_any_port(s.options.Address);
    } else if (s.server->bind_to_port(s.options.Address, s.options.Port)) {
        s.port = s.options.Port;
    }
    if (s.port <= 0) {
        throw std::runtime_error("Unable to listen on " + s.options.Address + ":" +
                                 std::to_string(s.options.Port));
    }
}

TLaunchServer::~TLaunchServer() {
    if (State_->thread.joinable()) {
        Stop();
        State_->thread.join();
    }
}

int TLaunchServer::Port() const {
    return State_->port;
}

std::string TLaunchServer::BaseUrl() const {
    const bool tls = !State_->options.TlsCertificate.empty();
    return std::string(tls ? "https://" : "http://") + State_->options.Address + ":" +
           std::to_string(State_->port);
}

void TLaunchServer::Run() {
    State_->server->listen_after_bind();
}

void TLaunchServer::Start() {
    State_->thread = std::thread([this] { Run(); });
}

void TLaunchServer::Stop() {
    // stop() only reaches a server whose accept loop has begun.
    while (State_->thread.joinable() && !State_->server->is_running()) {
        std::this_thread::yield();
    }
    State_->server->stop();
}

}  // namespace qeva::publish
