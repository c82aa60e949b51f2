/*
 * Builds a P-256 key pair from hexadecimal text through OpenSSL's parameter interface, signs the
 * given digest with it and converts the DER signature into fixed-width r || s. Each OpenSSL object
 * goes into an owning pointer, so a Fail at a later step still releases what the earlier ones
 * made.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "support/TestEcdsaSigning.h"
#include "util/Text.h"

namespace qeva::test {

namespace {

// One deleter serves all the OpenSSL types: overload resolution picks the matching free function
// from the pointer type. The number is cleared as well as freed because it holds the private
// scalar.
struct Free {
    void operator()(EVP_PKEY* P) const { EVP_PKEY_free(P); }
    void operator()(EVP_PKEY_CTX* P) const { EVP_PKEY_CTX_free(P); }
    void operator()(OSSL_PARAM_BLD* P) const { OSSL_PARAM_BLD_free(P); }
    void operator()(OSSL_PARAM* P) const { OSSL_PARAM_free(P); }
    void operator()(BIGNUM* P) const { BN_clear_free(P); }
    void operator()(ECDSA_SIG* P) const { ECDSA_SIG_free(P); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

[[noreturn]] void Fail(const char* What) {
    throw std::runtime_error(std::string("ECDSA test signing: ") + What);
}

}  // namespace

std::string SignEcdsaP256(std::span<const unsigned char> Sha256, std::string_view PrivateHex,
                          std::string_view PointHex) {
    // An uncompressed point is the byte 0x04, then X and Y of 32 bytes each: 1 + 64 = 65.
    std::vector<unsigned char> point(65);
    point[0] = 0x04;
    std::vector<unsigned char> scalar(32);
    if (!HexToBytes(PointHex, point.data() + 1, 64) ||
        !HexToBytes(PrivateHex, scalar.data(), scalar.size())) {
        Fail("no usable test key");
    }
    // The builder refers to the number and the point bytes without copying them, so both must
    // outlive the OSSL_PARAM_BLD_to_param call below.
    const Owned<BIGNUM> privateNumber(BN_bin2bn(scalar.data(), 32, nullptr));
    const Owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
    if (!privateNumber || !builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1",
                                        0) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, privateNumber.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1) {
        Fail("cannot describe the key");
    }
    const Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
    const Owned<EVP_PKEY_CTX> fromData(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    // OpenSSL hands the key back through a plain pointer; it passes to an owner as soon as the
    // call has succeeded.
    EVP_PKEY* made = nullptr;
    if (!params || !fromData || EVP_PKEY_fromdata_init(fromData.get()) != 1 ||
        EVP_PKEY_fromdata(fromData.get(), &made, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        Fail("cannot load the key");
    }
    const Owned<EVP_PKEY> key(made);
    const Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new(key.get(), nullptr));
    // The DER form takes at most 72 bytes: 2 for the sequence and 2 + 33 for each integer.
    // derLength goes in as the capacity and comes back as the length used.
    std::vector<unsigned char> der(128);
    std::size_t derLength = der.size();
    // EVP_PKEY_sign does not hash; naming SHA-256 only tells it which digest the input is.
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(context.get(), der.data(), &derLength, Sha256.data(), Sha256.size()) != 1) {
        Fail("signing failed");
    }
    // d2i_ECDSA_SIG advances the pointer it is given, so it gets a separate cursor.
    const unsigned char* cursor = der.data();
    const Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derLength)));
    unsigned char raw[64];
    // DER integers vary in length, so each is padded with leading zeros to 32 bytes: r fills bytes
    // 0 to 31, s bytes 32 to 63.
    if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32) {
        Fail("cannot read the signature");
    }
    return LowerHex(raw, sizeof raw);
}

}  // namespace qeva::test
