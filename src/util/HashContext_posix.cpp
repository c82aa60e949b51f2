/*
 * Computes SHA-1 or SHA-256 digests through OpenSSL's EVP interface. The constructor allocates one
 * context and calls Reset to start a digest; Update adds bytes and Final writes the result. The
 * same context serves another digest once Reset has run again.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "util/HashContext.h"

namespace qeva {

namespace {

// Fetched once per kind: looking the algorithm up again for each digest costs
// more than hashing a small file.
const EVP_MD* Method(THashKind Kind) {
    // The first call fills both statics, whichever kind it asks for, and C++ runs that
    // initialisation once even across threads. The pointers are kept for the life of the process.
    static const EVP_MD* const sha1 = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        return fetched != nullptr ? fetched : EVP_sha1();
    }();
    static const EVP_MD* const sha256 = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return Kind == THashKind::hkSha1 ? sha1 : sha256;
}

}  // namespace

struct HashContext::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(context); }
};

HashContext::HashContext(THashKind Kind) : Kind_(Kind), State_(std::make_unique<State>()) {
    if (State_->context == nullptr) {
        throw std::bad_alloc();
    }
    Reset();
}

HashContext::~HashContext() = default;

void HashContext::Reset() {
    if (EVP_DigestInit_ex(State_->context, Method(Kind_), nullptr) != 1) {
        throw std::runtime_error(Kind_ == THashKind::hkSha1 ? "SHA-1 is not available"
                                                            : "SHA-256 is not available");
    }
}

void HashContext::Update(const void* Data, std::size_t Size) {
    EVP_DigestUpdate(State_->context, Data, Size);
}

std::size_t HashContext::Final(std::array<unsigned char, kMaxDigestBytes>& Digest) {
    // OpenSSL's own maximum size covers whatever it writes here; the copy is then capped at the
    // size of Digest, and bytes past the returned count keep their old values.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(State_->context, digest, &length);
    const std::size_t used = length < Digest.size() ? length : Digest.size();
    std::copy(digest, digest + used, Digest.begin());
    return used;
}

}  // namespace qeva
