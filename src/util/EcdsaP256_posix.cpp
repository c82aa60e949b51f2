/*
 * Verifies a P-256 signature with OpenSSL by recasting the raw inputs in the forms the library
 * takes: the point goes behind a fixed DER prefix and is parsed as a public key, and r and s are
 * encoded again as a DER signature. Both then meet the digest in one verify call. A step that
 * fails returns false, and the deleters below free what was made up to there.
 */
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>

#include "util/EcdsaP256.h"

namespace qeva {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* Key) const { EVP_PKEY_free(Key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* Context) const { EVP_PKEY_CTX_free(Context); }
};
struct SigFree {
    void operator()(ECDSA_SIG* Sig) const { ECDSA_SIG_free(Sig); }
};
struct BnFree {
    void operator()(BIGNUM* Number) const { BN_free(Number); }
};

// The DER of a P-256 SubjectPublicKeyInfo up to its uncompressed point:
// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING { 04 ... } }.
constexpr std::array<unsigned char, 27> kSpkiPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
    0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

}  // namespace

bool VerifyEcdsaP256(std::span<const unsigned char> PublicPoint,
                     std::span<const unsigned char> Digest,
                     std::span<const unsigned char> Signature) {
    // The fixed offsets below rely on these sizes: the point fills the rest of spki, and r and s
    // are read at 0 and 32.
    if (PublicPoint.size() != kEcdsaPointBytes || Digest.size() != kSha256Bytes ||
        Signature.size() != kEcdsaSignatureBytes) {
        return false;
    }
    // 27 + 64 = 91 bytes; the outer DER length 0x59 (89) counts all but the first two.
    std::array<unsigned char, kSpkiPrefix.size() + kEcdsaPointBytes> spki{};
    std::copy(kSpkiPrefix.begin(), kSpkiPrefix.end(), spki.begin());
    std::copy(PublicPoint.begin(), PublicPoint.end(), spki.begin() + kSpkiPrefix.size());
    const unsigned char* cursor = spki.data();
    // d2i_PUBKEY refuses a point that is not on the curve.
    const std::unique_ptr<EVP_PKEY, PkeyFree> key(
        d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size())));
    if (!key) {
        return false;
    }

    // OpenSSL takes the signature in DER; the descriptor carries r || s.
    std::unique_ptr<BIGNUM, BnFree> r(BN_bin2bn(Signature.data(), 32, nullptr));
    std::unique_ptr<BIGNUM, BnFree> s(BN_bin2bn(Signature.data() + 32, 32, nullptr));
    const std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
        return false;
    }
    // sig owns both numbers once ECDSA_SIG_set0 succeeds; keeping them here as well would free
    // them twice.
    r.release();
    s.release();
    // Starting from null makes i2d_ECDSA_SIG allocate the buffer, whose length varies with the
    // values of r and s.
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLength <= 0) {
        return false;
    }
    const std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(
        der, [](unsigned char* Bytes) { OPENSSL_free(Bytes); });

    const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(EVP_PKEY_CTX_new(key.get(), nullptr));
    // EVP_PKEY_verify gives 0 for a mismatch and may give a negative value for an error, so only 1
    // counts.
    return context && EVP_PKEY_verify_init(context.get()) == 1 &&
           EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) == 1 &&
           EVP_PKEY_verify(context.get(), der, static_cast<std::size_t>(derLength), Digest.data(),
                           Digest.size()) == 1;
}

}  // namespace qeva
