// A public key's fingerprint, taken over the standard DER form so that
// anyone can compute it from the PEM file with OpenSSL's command line.
#include "KeyFingerprint.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "OpensslHandles.h"
#include "util/Text.h"

namespace qeva::publish {

namespace {

Bn FromDecimal(const std::string& Text) {
    BIGNUM* number = nullptr;
    // BN_dec2bn stops at the first character that is no digit and returns how many it used: "123x"
    // gives 3 against a size of 4 and is refused.
    if (Text.empty() || BN_dec2bn(&number, Text.c_str()) != static_cast<int>(Text.size())) {
        // No Bn owns the number yet, so a partly read one has to be freed here; BN_free accepts
        // null.
        BN_free(number);
        throw std::runtime_error("the key's number \"" + Text.substr(0, 20) + "\" is no decimal");
    }
    return Bn(number);
}

// The key rebuilt from what TPublicKey holds: the RSA numbers, or the
// P-256 point as an uncompressed octet string (0x04 || X || Y).
Pkey ToPkey(const TPublicKey& Key) {
    const ParamBld builder(OSSL_PARAM_BLD_new());
    // The builder keeps pointers to the numbers and the point, not copies, so they are declared
    // outside the branches to live until OSSL_PARAM_BLD_to_param has run.
    Bn modulus;
    Bn exponent;
    // 65 bytes are the prefix and two coordinates of 32. Filling them all with 0x04 sets the
    // prefix; HexToBytes then overwrites the other 64 from 128 digits.
    std::vector<unsigned char> point(65, 0x04);
    bool built = builder != nullptr;
    if (Key.Kind == TKeyKind::kkRsa) {
        modulus = FromDecimal(Key.Modulus);
        exponent = FromDecimal(Key.Exponent);
        built = built &&
                OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) == 1 &&
                OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) == 1;
    } else {
        if (!HexToBytes(Key.EcPoint, point.data() + 1, point.size() - 1)) {
            throw std::runtime_error("the key's P-256 point is not 128 hexadecimal digits");
        }
        built = built &&
                OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                                "prime256v1", 0) == 1 &&
                OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                                 point.data(), point.size()) == 1;
    }
    // A failed build gives null here, so every OpenSSL failure so far ends in the one throw below.
    const Params params(built ? OSSL_PARAM_BLD_to_param(builder.get()) : nullptr);
    const PkeyCtx context(
        EVP_PKEY_CTX_new_from_name(nullptr, Key.Kind == TKeyKind::kkRsa ? "RSA" : "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        throw std::runtime_error("OpenSSL does not take the public key");
    }
    return Pkey(key);
}

}  // namespace

std::string KeyFingerprint(const TPublicKey& Key) {
    // Rebuilding the key first makes the digest depend on its numbers alone, not on the file form
    // it was read from.
    const Pkey key = ToPkey(Key);
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself. It gets its owner before the
    // length is tested, so the throw does not leak it.
    unsigned char* bytes = nullptr;
    const int length = i2d_PUBKEY(key.get(), &bytes);
    const OpensslBytes der(bytes);
    if (length <= 0) {
        throw std::runtime_error("the public key has no DER form");
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der.get(), static_cast<std::size_t>(length), digest);
    // 32 digest bytes become 64 digits.
    return LowerHex(digest, sizeof digest);
}

std::string KeyKindName(const TPublicKey& Key) {
    return Key.Kind == TKeyKind::kkEcdsaP256 ? "P-256" : "RSA " + std::to_string(Key.Bits());
}

}  // namespace qeva::publish
