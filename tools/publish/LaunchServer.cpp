// The launch server on GNU libmicrohttpd: a few event threads (epoll) hold
// every connection, so slow and idle clients cost memory, bounded per
// connection, rather than threads; descriptors are signed on a queue of
// threads of their own while their connections wait suspended.
#include "LaunchServer.h"

#include <microhttpd.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "ByteRange.h"
#include "ConnectionWatch.h"
#include "KeyFiles.h"
#include "ServedFiles.h"
#include "StrictRequest.h"
#include "TemplateChoice.h"
#include "TlsPolicy.h"
#include "WorkQueue.h"

namespace qeva::publish {

namespace {

using TClock = std::chrono::steady_clock;

// Limits of a request beyond the time ones in TServeOptions. MHD keeps a
// connection's request line and headers in a pool of kConnectionMemory and
// answers 414 or 431 itself when they do not fit; the rest are ours.
constexpr std::size_t kConnectionMemory = 32 * 1024;
constexpr std::size_t kMaxTargetBytes = 2048;
constexpr unsigned kMaxHeaderFields = 100;
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// A template is read whole to be signed.
constexpr std::uint64_t kMaxTemplateBytes = 16 * 1024 * 1024;
constexpr const char* kNonceRequired =
    "A descriptor is signed only for a request with a Qeva-Nonce header of 1 to 64 "
    "hexadecimal digits.\n";
constexpr unsigned kMostConnections = 16384;
// Descriptors kept for files opened while serving, the event threads' own
// and the process's others.
constexpr rlim_t kReservedFiles = 64;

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

// Text from a client, bounded and without control characters, for a log.
std::string Printable(std::string_view Text, std::size_t Most) {
    std::string text(Text.substr(0, Most));
    std::replace_if(
        text.begin(), text.end(),
        [](char C) { return static_cast<unsigned char>(C) < 0x20 || C == 0x7f; }, '?');
    return text;
}

std::string ReadWhole(int Fd, std::uint64_t Size) {
    if (Size > kMaxTemplateBytes) {
        throw std::runtime_error("the template is larger than 16 MiB");
    }
    std::string content(static_cast<std::size_t>(Size), '\0');
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t got =
            ::pread(Fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            throw std::runtime_error("unable to read the template");
        }
        done += static_cast<std::size_t>(got);
    }
    return content;
}

std::string ReadPemFile(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        content.clear();
    }
    if (content.empty()) {
        throw std::runtime_error("Unable to load the TLS certificate or key");
    }
    return content;
}

// A listening socket on Address:Port (a name or a numeric address of either
// family); Port 0 takes a free one, which BoundPort then holds.
UniqueFd Listen(const std::string& Address, int Port, int& BoundPort) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string where = Address + ":" + std::to_string(Port);
    if (::getaddrinfo(Address.c_str(), std::to_string(Port).c_str(), &hints, &found) != 0) {
        throw std::runtime_error("Unable to listen on " + where + ": unknown address");
    }
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, ::freeaddrinfo);
    int error = 0;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        UniqueFd listener(::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol));
        const int on = 1;
        if (listener.Valid() &&
            ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            ::bind(listener.Get(), at->ai_addr, at->ai_addrlen) == 0 &&
            ::listen(listener.Get(), SOMAXCONN) == 0) {
            sockaddr_storage bound{};
            socklen_t length = sizeof bound;
            ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&bound), &length);
            BoundPort = ntohs(bound.ss_family == AF_INET6
                                  ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                  : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
            return listener;
        }
        error = errno;
    }
    throw std::runtime_error("Unable to listen on " + where + ": " + std::strerror(error));
}

unsigned DefaultConnectionLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
        return kMostConnections;
    }
    if (files.rlim_cur <= 2 * kReservedFiles) {
        return static_cast<unsigned>(std::max<rlim_t>(files.rlim_cur / 2, 1));
    }
    return static_cast<unsigned>(
        std::min<rlim_t>(files.rlim_cur - kReservedFiles, kMostConnections));
}

// A file that may answer a request for a template, opened.
struct TTemplateFile {
    std::string path;
    std::shared_ptr<UniqueFd> file;
    std::uint64_t size = 0;
};

// What a signing thread makes of a request for a template: a signed
// descriptor or a refusal, or the file to serve as it is (one named like a
// template that holds no descriptor).
struct TTemplateAnswer {
    int status = 0;
    std::string body;
    std::optional<TTemplateFile> plain;
};

// One request, from its request line to the end of its answer. MHD hands it
// back to every callback of the request, on the connection's thread; only
// the answer for a template comes from another thread, under its lock.
struct TRequest {
    TClock::time_point start = TClock::now();
    std::string target;
    // For FindAmbiguousHead.
    TReportedTarget reported;
    std::string method = "-";
    bool head = false;
    // OnRequest's calls: the headers (handled), the end of the request
    // (routed), the answer for a template.
    bool handled = false;
    bool routed = false;
    bool closeAfter = false;
    int status = 0;
    std::uint64_t bytes = 0;

    // A template's name was asked for: the answer may depend on the
    // platform.
    bool varyPlatform = false;

    std::mutex lock;
    bool answerReady = false;
    TTemplateAnswer answer;
};

}  // namespace

struct TLaunchServer::State {
    TServeOptions options;
    TSignFunction sign;
    std::unique_ptr<TServedDirectory> directory;
    std::string certificate;
    std::string key;
    int port = -1;
    std::mutex errorLock;
    std::unique_ptr<TConnectionWatch> watch;
    std::unique_ptr<TWorkQueue> signers;
    MHD_Daemon* daemon = nullptr;
    std::once_flag shutDown;
    std::mutex stopLock;
    std::condition_variable stopChanged;
    bool stopRequested = false;
    std::thread thread;

    // One line on standard error.
    void LogError(const std::string& Line) {
        const std::lock_guard lock(errorLock);
        std::cerr << "serve: " << Line << std::endl;
    }

    void Shutdown() {
        std::call_once(shutDown, [this] {
            // Every suspended connection is resumed before MHD may stop.
            signers->Stop();
            MHD_stop_daemon(daemon);
            daemon = nullptr;
            watch.reset();
        });
    }

    static TConnectionWatch::TConnection* Watched(MHD_Connection* Connection) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(Connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info == nullptr ? nullptr
                               : static_cast<TConnectionWatch::TConnection*>(info->socket_context);
    }

    // --- MHD's callbacks; none may throw -------------------------------

    static MHD_Result OnAccept(void* Self, const sockaddr* Address, socklen_t Length) {
        return static_cast<State*>(Self)->watch->MayAccept(Address, Length) ? MHD_YES : MHD_NO;
    }

    static void OnConnection(void* Self, MHD_Connection* Connection, void** Context,
                             MHD_ConnectionNotificationCode Code) {
        State& s = *static_cast<State*>(Self);
        if (Code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo* fd =
                MHD_get_connection_info(Connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            const MHD_ConnectionInfo* address =
                MHD_get_connection_info(Connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            const sockaddr* client = address != nullptr ? address->client_addr : nullptr;
            const socklen_t length = client != nullptr && client->sa_family == AF_INET6
                                         ? sizeof(sockaddr_in6)
                                         : sizeof(sockaddr_in);
            try {
                *Context = s.watch->Opened(fd != nullptr ? fd->connect_fd : -1, client, length);
            } catch (const std::exception&) {
                *Context = nullptr;
            }
        } else if (*Context != nullptr) {
            // Reported before MHD closes the descriptor: the watch lets go of
            // it first.
            s.watch->Closed(static_cast<TConnectionWatch::TConnection*>(*Context));
            *Context = nullptr;
        }
    }

    static void* OnRequestLine(void*, const char* Target, MHD_Connection*) {
        try {
            auto request = std::make_unique<TRequest>();
            if (Target != nullptr) {
                request->reported = TReportedTarget::Of(Target);
                request->target = std::string_view(Target).substr(0, kMaxTargetBytes + 1);
            }
            return request.release();
        } catch (const std::exception&) {
            return nullptr;
        }
    }

    static void OnCompleted(void* Self, MHD_Connection* Connection, void** Context,
                            MHD_RequestTerminationCode Code) {
        State& s = *static_cast<State*>(Self);
        const std::unique_ptr<TRequest> request(static_cast<TRequest*>(*Context));
        *Context = nullptr;
        if (Code == MHD_REQUEST_TERMINATED_COMPLETED_OK) {
            if (auto* watched = Watched(Connection)) {
                s.watch->AnswerSent(watched);
            }
        }
        // Requests that MHD refused itself are on standard error already.
        if (request == nullptr || !request->handled || !s.options.RequestLog) {
            return;
        }
        const int status = request->status;
        try {
            const std::chrono::duration<double, std::milli> elapsed =
                TClock::now() - request->start;
            char time[32];
            std::snprintf(time, sizeof time, "%.1f", elapsed.count());
            s.options.RequestLog(request->method + " " + Printable(request->target, 512) + " " +
                                 std::to_string(status) + " " + std::to_string(request->bytes) +
                                 " bytes " + time + " ms");
        } catch (const std::exception&) {
            // A log line lost; the answer went out.
        }
    }

    // MHD's messages: its refusals (a request line or headers that do not
    // fit, a malformed request) in one line each; nothing for clients that
    // simply went away.
    __attribute__((format(printf, 2, 0))) static void OnLibraryMessage(void* Self,
                                                                       const char* Format,
                                                                       va_list Arguments) {
        char text[512];
        std::vsnprintf(text, sizeof text, Format, Arguments);
        const std::string_view message(text);
        static const std::string_view quiet[] = {
            "Not enough memory in pool",  // followed by the refusal itself
            "Connection socket is closed",
            "Socket has been disconnected",
            "Connection was closed by remote side",
        };
        for (const auto& start : quiet) {
            if (message.starts_with(start)) {
                return;
            }
        }
        try {
            constexpr std::string_view refusal = "Error processing request (HTTP response code is ";
            std::string line;
            if (message.starts_with(refusal)) {
                line = "refused a request with " + std::string(message.substr(refusal.size(), 3)) +
                       "; connection closed";
            } else {
                line = Printable(message, 300);
                while (!line.empty() && (line.back() == '?' || line.back() == ' ')) {
                    line.pop_back();
                }
            }
            static_cast<State*>(Self)->LogError(line);
        } catch (const std::exception&) {
        }
    }

    static MHD_Result OnRequest(void* Self, MHD_Connection* Connection, const char*,
                                const char* Method, const char* Version, const char*, size_t*,
                                void** Context) {
        State& s = *static_cast<State*>(Self);
        auto* request = static_cast<TRequest*>(*Context);
        if (request == nullptr) {
            return MHD_NO;
        }
        try {
            if (!request->handled) {
                request->handled = true;
                request->method = Printable(Method, 16);
                request->head = std::strcmp(Method, MHD_HTTP_METHOD_HEAD) == 0;
                if (auto* watched = Watched(Connection)) {
                    request->closeAfter = s.watch->RequestArrived(watched) >=
                                          std::max(1u, s.options.MaxRequestsPerConnection);
                }
                return Screen(Connection, *request, Method, Version);
            }
            if (!request->routed) {
                request->routed = true;
                return s.Route(Connection, *request);
            }
            return AnswerFromSigner(Connection, *request);
        } catch (const std::exception& error) {
            s.LogError(Printable(request->target, 512) + ": " + error.what());
            return Answer(Connection, *request, MHD_HTTP_INTERNAL_SERVER_ERROR, "Internal error\n");
        }
    }

    // --- Answers ---------------------------------------------------------

    static MHD_Result Queue(MHD_Connection* Connection, TRequest& Request, int Status,
                            MHD_Response* Response, std::uint64_t Bytes) {
        if (Request.closeAfter) {
            MHD_add_response_header(Response, MHD_HTTP_HEADER_CONNECTION, "close");
        }
        if (Request.varyPlatform) {
            MHD_add_response_header(Response, MHD_HTTP_HEADER_VARY, "Qeva-Platform");
        }
        const MHD_Result queued =
            MHD_queue_response(Connection, static_cast<unsigned>(Status), Response);
        MHD_destroy_response(Response);
        Request.status = Status;
        Request.bytes = Request.head ? 0 : Bytes;
        return queued;
    }

    using THeaders = std::initializer_list<std::pair<const char*, const char*>>;

    static MHD_Result Answer(MHD_Connection* Connection, TRequest& Request, int Status,
                             const std::string& Body, const char* Type = "text/plain",
                             THeaders Headers = {}) {
        MHD_Response* response = MHD_create_response_from_buffer(
            Body.size(), const_cast<char*>(Body.data()), MHD_RESPMEM_MUST_COPY);
        if (response == nullptr) {
            return MHD_NO;
        }
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, Type);
        for (const auto& [name, value] : Headers) {
            MHD_add_response_header(response, name, value);
        }
        return Queue(Connection, Request, Status, response, Body.size());
    }

    static MHD_Result AnswerFromSigner(MHD_Connection* Connection, TRequest& Request) {
        TTemplateAnswer answer;
        {
            const std::lock_guard lock(Request.lock);
            if (!Request.answerReady) {
                return MHD_YES;
            }
            answer = std::move(Request.answer);
        }
        if (answer.plain) {
            return AnswerFile(Connection, Request, answer.plain->path,
                              std::move(*answer.plain->file), answer.plain->size);
        }
        if (answer.status != MHD_HTTP_OK) {
            return Answer(Connection, Request, answer.status, answer.body);
        }
        // Each answer holds its request's nonce.
        return Answer(Connection, Request, answer.status, answer.body, "application/xml",
                      {{MHD_HTTP_HEADER_CACHE_CONTROL, "no-store"}});
    }

    static bool HasBody(MHD_Connection* Connection) {
        const char* length = MHD_lookup_connection_value(Connection, MHD_HEADER_KIND,
                                                         MHD_HTTP_HEADER_CONTENT_LENGTH);
        return (length != nullptr && std::strcmp(length, "0") != 0) ||
               MHD_lookup_connection_value(Connection, MHD_HEADER_KIND,
                                           MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
    }

    // On the headers alone: a method or a body refused here is answered
    // before any body is read, and MHD closes the connection rather than
    // read it. Otherwise MHD calls again at the end of the request (at
    // once, without a body): an answer given then keeps the connection.
    static MHD_Result Screen(MHD_Connection* Connection, TRequest& Request, const char* Method,
                             const char* Version) {
        // What follows an ambiguous head is never read: a proxy may have
        // taken it for a request of its own.
        if (const char* fault = FindAmbiguousHead(Connection, Method, Version, Request.reported)) {
            Request.closeAfter = true;
            return Answer(Connection, Request, MHD_HTTP_BAD_REQUEST,
                          std::string("Bad request: ") + fault + "\n");
        }
        if (std::strcmp(Method, MHD_HTTP_METHOD_GET) != 0 && !Request.head) {
            return Answer(Connection, Request, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed\n",
                          "text/plain", {{MHD_HTTP_HEADER_ALLOW, "GET, HEAD"}});
        }
        if (HasBody(Connection)) {
            return Answer(Connection, Request, MHD_HTTP_CONTENT_TOO_LARGE, "No body allowed\n");
        }
        return MHD_YES;
    }

    MHD_Result Route(MHD_Connection* Connection, TRequest& Request) {
        if (Request.target.size() > kMaxTargetBytes) {
            return Answer(Connection, Request, MHD_HTTP_URI_TOO_LONG, "Request target too long\n");
        }
        const MHD_ConnectionInfo* headerSize =
            MHD_get_connection_info(Connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
        const int fields = MHD_get_connection_values(Connection, MHD_HEADER_KIND, nullptr, nullptr);
        if (fields < 0 || static_cast<unsigned>(fields) > kMaxHeaderFields ||
            (headerSize != nullptr && headerSize->header_size > kMaxHeaderBytes)) {
            return Answer(Connection, Request, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                          "Too many or too large header fields\n");
        }
        const std::optional<std::string> path = DecodeRequestPath(Request.target);
        if (!path) {
            return Answer(Connection, Request, MHD_HTTP_BAD_REQUEST, "Bad request target\n");
        }
        const char* platform =
            MHD_lookup_connection_value(Connection, MHD_HEADER_KIND, "Qeva-Platform");
        const std::vector<std::string> candidates =
            TemplateCandidates(*path, options.Templates, platform != nullptr ? platform : "");
        if (!candidates.empty()) {
            Request.varyPlatform = true;
            return AnswerTemplate(Connection, Request, *path, candidates);
        }
        std::uint64_t size = 0;
        UniqueFd file = OpenServed(*path, size);
        if (!file.Valid()) {
            return Answer(Connection, Request, MHD_HTTP_NOT_FOUND, "Not found\n");
        }
        return AnswerFile(Connection, Request, *path, std::move(file), size);
    }

    // A file below the directory; a key's file is answered as missing,
    // with a line so that the publisher notices.
    UniqueFd OpenServed(const std::string& Path, std::uint64_t& Size) {
        std::string keyFound;
        UniqueFd file = directory->Open(Path, Size, &keyFound);
        if (!keyFound.empty()) {
            LogError(Printable(Path, 512) + ": the key " + keyFound +
                     " under another name; not served");
        }
        return file;
    }

    // A request for a template's name: the candidates that exist are read,
    // and signed, on a signing thread.
    MHD_Result AnswerTemplate(MHD_Connection* Connection, TRequest& Request,
                              const std::string& Path, const std::vector<std::string>& Candidates) {
        std::vector<TTemplateFile> files;
        for (const auto& candidate : Candidates) {
            TTemplateFile opened{candidate, nullptr, 0};
            UniqueFd file = OpenServed(candidate, opened.size);
            if (file.Valid()) {
                opened.file = std::make_shared<UniqueFd>(std::move(file));
                files.push_back(std::move(opened));
            }
        }
        if (files.empty()) {
            return Answer(Connection, Request, MHD_HTTP_NOT_FOUND, "Not found\n");
        }
        const char* header = MHD_lookup_connection_value(Connection, MHD_HEADER_KIND, "Qeva-Nonce");
        return Sign(Connection, Request, Path, std::move(files), header != nullptr ? header : "");
    }

    // The answer to a request for the template Path from the first of Files
    // that holds a descriptor, or Path as it is when none does.
    TTemplateAnswer AnswerFromTemplates(const std::string& Path,
                                        const std::vector<TTemplateFile>& Files,
                                        const std::string& Nonce) {
        for (const auto& candidate : Files) {
            const std::string document = ReadWhole(candidate.file->Get(), candidate.size);
            std::string why;
            const TTemplateKind kind = ClassifyTemplate(document, why);
            if (kind == TTemplateKind::Malformed) {
                LogError(Printable(candidate.path, 512) +
                         ": named like a template but not well-formed XML (" + why +
                         "); not signed");
            }
            if (kind != TTemplateKind::Descriptor) {
                continue;
            }
            // Signed without a nonce, a descriptor could be replayed by anyone
            // who copied it.
            if (!IsAcceptableNonce(Nonce)) {
                return {MHD_HTTP_BAD_REQUEST, kNonceRequired, std::nullopt};
            }
            return {MHD_HTTP_OK, sign(SetRootNonce(document, Nonce)), std::nullopt};
        }
        // An application's own XML data: served as it is, when it was asked
        // for itself rather than found for a platform.
        if (Files.back().path == Path) {
            return {MHD_HTTP_OK, "", Files.back()};
        }
        return {MHD_HTTP_NOT_FOUND, "Not found\n", std::nullopt};
    }

    // A static file: whole, or the one range a GET asks for. A range under
    // a condition (If-Range) gets the whole file: the server sends no
    // validator such a condition could match.
    static MHD_Result AnswerFile(MHD_Connection* Connection, TRequest& Request,
                                 const std::string& Path, UniqueFd File, std::uint64_t Size) {
        std::optional<std::string_view> asked;
        if (!Request.head && MHD_lookup_connection_value(Connection, MHD_HEADER_KIND,
                                                         MHD_HTTP_HEADER_IF_RANGE) == nullptr) {
            if (const char* header = MHD_lookup_connection_value(Connection, MHD_HEADER_KIND,
                                                                 MHD_HTTP_HEADER_RANGE)) {
                asked = header;
            }
        }
        const TByteRange range = ParseByteRange(asked, Size);
        if (range.Kind == TByteRange::TKind::Unsatisfiable) {
            const std::string whole = "bytes */" + std::to_string(Size);
            return Answer(Connection, Request, MHD_HTTP_RANGE_NOT_SATISFIABLE,
                          "Range not satisfiable\n", "text/plain",
                          {{MHD_HTTP_HEADER_CONTENT_RANGE, whole.c_str()},
                           {MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes"}});
        }
        const bool ranged = range.Kind == TByteRange::TKind::Span;
        const std::uint64_t first = ranged ? range.First : 0;
        const std::uint64_t length = ranged ? range.Last - range.First + 1 : Size;
        MHD_Response* response = MHD_create_response_from_fd_at_offset64(length, File.Get(), first);
        if (response == nullptr) {
            return MHD_NO;
        }
        File.Release();  // the response closes it
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, ContentType(Path));
        MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
        if (!ranged) {
            return Queue(Connection, Request, MHD_HTTP_OK, response, length);
        }
        const std::string served = "bytes " + std::to_string(range.First) + "-" +
                                   std::to_string(range.Last) + "/" + std::to_string(Size);
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, served.c_str());
        return Queue(Connection, Request, MHD_HTTP_PARTIAL_CONTENT, response, length);
    }

    // The connection waits, suspended, while a signing thread makes its
    // answer; MHD calls OnRequest again once it is resumed.
    MHD_Result Sign(MHD_Connection* Connection, TRequest& Request, const std::string& Path,
                    std::vector<TTemplateFile> Files, const std::string& Nonce) {
        MHD_suspend_connection(Connection);
        const bool posted = signers->Post([this, Connection, &Request, Files = std::move(Files),
                                           Nonce, Path](bool Cancelled) {
            TTemplateAnswer answer{MHD_HTTP_SERVICE_UNAVAILABLE, "Shutting down\n", std::nullopt};
            if (!Cancelled) {
                try {
                    answer = AnswerFromTemplates(Path, Files, Nonce);
                } catch (const std::exception& error) {
                    answer = {MHD_HTTP_INTERNAL_SERVER_ERROR, "Unable to answer this descriptor\n",
                              std::nullopt};
                    LogError(Printable(Path, 512) + ": " + error.what());
                }
            }
            {
                const std::lock_guard lock(Request.lock);
                Request.answerReady = true;
                Request.answer = std::move(answer);
            }
            // From here on the request belongs to the connection's thread.
            MHD_resume_connection(Connection);
        });
        if (!posted) {
            {
                const std::lock_guard lock(Request.lock);
                Request.answerReady = true;
                Request.answer = {MHD_HTTP_SERVICE_UNAVAILABLE, "Shutting down\n", std::nullopt};
            }
            MHD_resume_connection(Connection);
        }
        return MHD_YES;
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
    const bool tls = !s.options.TlsCertificate.empty();
    if (tls) {
        s.certificate = ReadPemFile(s.options.TlsCertificate);
        s.key = ReadPemFile(s.options.TlsKey);
    }
    std::vector<std::string> keyFiles = s.options.KeyFiles;
    if (tls) {
        keyFiles.push_back(s.options.TlsKey);
    }
    TKeyFiles keys(keyFiles);
    keys.RefuseInside(s.options.Directory);
    s.directory = std::make_unique<TServedDirectory>(s.options.Directory, std::move(keys));
    UniqueFd listener = Listen(s.options.Address, s.options.Port, s.port);

    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    s.signers = std::make_unique<TWorkQueue>(s.options.Threads != 0 ? s.options.Threads : cores);
    TConnectionWatch::TOptions watch;
    watch.HeaderTime = std::chrono::seconds(std::max(1u, s.options.HeaderSeconds));
    watch.KeepAliveTime = std::chrono::seconds(std::max(1u, s.options.KeepAliveSeconds));
    watch.MaxPerAddress = s.options.MaxPerAddress;
    watch.Log = [&s](const std::string& Line) { s.LogError(Line); };
    s.watch = std::make_unique<TConnectionWatch>(std::move(watch));

    const unsigned eventThreads = std::min(cores, 16u);
    const unsigned connections = std::max(
        s.options.MaxConnections != 0 ? s.options.MaxConnections : DefaultConnectionLimit(),
        eventThreads);
    MHD_OptionItem tlsOptions[] = {
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(s.certificate.c_str())},
        {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(s.key.c_str())},
        {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)},
        {MHD_OPTION_END, 0, nullptr},
    };
    MHD_OptionItem noOptions[] = {{MHD_OPTION_END, 0, nullptr}};
    const unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME |
                           MHD_USE_ERROR_LOG | (tls ? MHD_USE_TLS : 0);
    // MHD owns the socket from here on: it closes it when it stops, and
    // when it fails to start past reading its options.
    s.daemon = MHD_start_daemon(
        flags, 0, &State::OnAccept, &s, &State::OnRequest, &s, MHD_OPTION_EXTERNAL_LOGGER,
        &State::OnLibraryMessage, &s, MHD_OPTION_LISTEN_SOCKET,
        static_cast<MHD_socket>(listener.Release()), MHD_OPTION_THREAD_POOL_SIZE,
        eventThreads > 1 ? eventThreads : 0u, MHD_OPTION_CONNECTION_LIMIT, connections,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        // Without progress either way, a connection ends after this long;
        // the watch bounds the time to send headers whatever the progress.
        MHD_OPTION_CONNECTION_TIMEOUT, std::max(1u, s.options.KeepAliveSeconds),
        MHD_OPTION_NOTIFY_CONNECTION, &State::OnConnection, &s, MHD_OPTION_URI_LOG_CALLBACK,
        &State::OnRequestLine, &s, MHD_OPTION_NOTIFY_COMPLETED, &State::OnCompleted, &s,
        MHD_OPTION_ARRAY, tls ? tlsOptions : noOptions, MHD_OPTION_END);
    if (s.daemon == nullptr) {
        throw std::runtime_error(tls ? "Unable to load the TLS certificate or key"
                                     : "Unable to start serving on " + BaseUrl());
    }
}

TLaunchServer::~TLaunchServer() {
    Stop();
    if (State_->thread.joinable()) {
        State_->thread.join();
    }
    State_->Shutdown();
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
    {
        std::unique_lock lock(State_->stopLock);
        State_->stopChanged.wait(lock, [this] { return State_->stopRequested; });
    }
    State_->Shutdown();
}

void TLaunchServer::Start() {
    State_->thread = std::thread([this] { Run(); });
}

void TLaunchServer::Stop() {
    {
        const std::lock_guard lock(State_->stopLock);
        State_->stopRequested = true;
    }
    State_->stopChanged.notify_all();
}

bool RaiseOpenFileLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
        return false;
    }
    files.rlim_cur = files.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

}  // namespace qeva::publish
