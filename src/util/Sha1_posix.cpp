/*
 * Computes SHA-1 through OpenSSL's EVP interface. One digest context is kept for the object's
 * life: the constructor allocates and starts it, Update feeds it, and FinalHex closes the digest,
 * after which Reset must run before more data.
 */
#include <openssl/evp.h>

#include <stdexcept>

#include "util/Sha1.h"

namespace qeva {

namespace {

// Fetched once: looking the algorithm up again for each digest costs more
// than hashing a small file.
const EVP_MD* Sha1Method() {
    static const EVP_MD* const method = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        // The built-in method stands in when no provider offers a fetched one.
        return fetched != nullptr ? fetched : EVP_sha1();
    }();
    return method;
}

}  // namespace

struct Sha1::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(context); }
};

Sha1::Sha1() : State_(std::make_unique<State>()) {
    // Checked before Reset, which hands the context to OpenSSL.
    if (State_->context == nullptr) {
        throw std::bad_alloc();
    }
    Reset();
}

Sha1::~Sha1() = default;

void Sha1::Reset() {
    if (EVP_DigestInit_ex(State_->context, Sha1Method(), nullptr) != 1) {
        throw std::runtime_error("SHA-1 is not available");
    }
}

void Sha1::Update(const void* Data, std::size_t Size) {
    EVP_DigestUpdate(State_->context, Data, Size);
}

std::string Sha1::FinalHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(State_->context, digest, &length);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0x4F gives "4", then "f".
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

}  // namespace qeva
