/*
 * Runs the server side of TLS over sockets that are already accepted. Create loads the certificate
 * and key into one context, and Accept makes a session from it, performs the handshake and returns
 * a stream that encrypts and decrypts on the caller's socket. The context's ALPN callback takes
 * part in each handshake whose client sends a protocol list.
 */
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <csignal>
#include <filesystem>

#include "support/TestTlsStream.h"

namespace qeva::test {

namespace {

struct SslDeleter {
    void operator()(SSL* Ssl) const { SSL_free(Ssl); }
    void operator()(SSL_CTX* Context) const { SSL_CTX_free(Context); }
};

// Owns the TLS session but not the socket, which must stay open as long as the stream is used.
// Destroying the stream does not close it.
class OpenSslStream : public TlsStream {
  public:
    OpenSslStream(SSL* Ssl, socket::THandle Client) : Ssl_(Ssl), Client_(Client) {}

    bool WaitReadable(std::chrono::milliseconds Timeout) override {
        // Decrypted bytes may wait inside OpenSSL after the socket has been emptied; polling the
        // socket alone could then time out although Receive has data to give.
        return SSL_pending(Ssl_.get()) > 0 || socket::WaitReadable(Client_, Timeout);
    }

    std::size_t Receive(char* Buffer, std::size_t Size) override {
        const int got = SSL_read(Ssl_.get(), Buffer, static_cast<int>(Size));
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }

    bool SendAll(const char* Data, std::size_t Size) override {
        while (Size > 0) {
            const int sent = SSL_write(Ssl_.get(), Data, static_cast<int>(Size));
            // Zero and negative results both mean that nothing more can be written.
            if (sent <= 0) {
                return false;
            }
            Data += sent;
            Size -= static_cast<std::size_t>(sent);
        }
        return true;
    }

  private:
    std::unique_ptr<SSL, SslDeleter> Ssl_;
    socket::THandle Client_;
};

// Takes "h2" when the client offers it, and nothing else.
int SelectH2(SSL*, const unsigned char** Out, unsigned char* OutLength, const unsigned char* In,
             unsigned int InLength, void*) {
    // The ALPN wire form: a length byte, then that many letters.
    static const unsigned char kH2[] = {2, 'h', '2'};
    unsigned char* chosen = nullptr;
    // The call can set chosen even without a match, so only its result tells whether "h2" was
    // agreed. A list without it ends the handshake with an alert.
    if (SSL_select_next_proto(&chosen, OutLength, kH2, sizeof kH2, In, InLength) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *Out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

class OpenSslAcceptor : public TlsAcceptor {
  public:
    explicit OpenSslAcceptor(SSL_CTX* Context) : Context_(Context) {}

    std::unique_ptr<TlsStream> Accept(socket::THandle Client) override {
        // The session holds its own reference to the context, so a stream may outlive the
        // acceptor.
        SSL* ssl = SSL_new(Context_.get());
        if (ssl == nullptr) {
            return nullptr;
        }
        // The stream takes the session before the handshake, so the failure return below frees it.
        auto stream = std::make_unique<OpenSslStream>(ssl, Client);
        if (SSL_set_fd(ssl, static_cast<int>(Client)) != 1 || SSL_accept(ssl) != 1) {
            // OpenSSL's error queue belongs to the thread; leftovers could be mistaken for errors
            // of a later call.
            ERR_clear_error();
            return nullptr;
        }
        return stream;
    }

  private:
    std::unique_ptr<SSL_CTX, SslDeleter> Context_;
};

}  // namespace

std::unique_ptr<TlsAcceptor> TlsAcceptor::Create(const std::string& Dir, std::string& Reason) {
    if (!std::filesystem::exists(Dir + "/server.pem")) {
        Reason = "no test certificates in " + Dir;
        return nullptr;
    }
    std::unique_ptr<SSL_CTX, SslDeleter> context(SSL_CTX_new(TLS_server_method()));
    // The certificate goes in first, so that loading the key also checks that the two belong
    // together.
    if (!context ||
        SSL_CTX_use_certificate_chain_file(context.get(), (Dir + "/server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context.get(), (Dir + "/server.key").c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
        ERR_clear_error();
        Reason = "cannot set up TLS with the certificates in " + Dir;
        return nullptr;
    }
    SSL_CTX_set_alpn_select_cb(context.get(), &SelectH2, nullptr);
    // OpenSSL writes with write(), which raises SIGPIPE when a client has
    // gone; the test process lives on and sees the failed write instead.
    std::signal(SIGPIPE, SIG_IGN);
    return std::make_unique<OpenSslAcceptor>(context.release());
}

}  // namespace qeva::test
