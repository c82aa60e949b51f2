// The launcher's key fingerprints against OpenSSL's own DER form of the same
// keys, hashed: what a publisher's `openssl pkey -outform DER | sha256sum`
// prints.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "descriptor/KeyFingerprint.h"
#include "util/Sha1.h"
#include "util/Text.h"

namespace qeva {
namespace {

struct Freer {
    void operator()(BIGNUM* N) const { BN_free(N); }
    void operator()(OSSL_PARAM_BLD* B) const { OSSL_PARAM_BLD_free(B); }
    void operator()(OSSL_PARAM* P) const { OSSL_PARAM_free(P); }
    void operator()(EVP_PKEY_CTX* C) const { EVP_PKEY_CTX_free(C); }
    void operator()(EVP_PKEY* K) const { EVP_PKEY_free(K); }
    void operator()(unsigned char* D) const { OPENSSL_free(D); }
};
template <class T>
using Owned = std::unique_ptr<T, Freer>;

Owned<BIGNUM> Decimal(std::string_view Text) {
    BIGNUM* number = nullptr;
    EXPECT_GT(BN_dec2bn(&number, std::string(Text).c_str()), 0);
    return Owned<BIGNUM>(number);
}

std::string OpenSslFingerprint(const TPublicKeyText& Key) {
    Owned<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
    Owned<BIGNUM> n;
    Owned<BIGNUM> e;
    std::vector<unsigned char> point(65, 0x04);
    const bool ec = Key.Kind == TKeyKind::kkEcdsaP256;
    if (ec) {
        EXPECT_TRUE(HexToBytes(Key.EcPoint, point.data() + 1, 64));
        OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size());
    } else {
        n = Decimal(Key.Modulus);
        e = Decimal(Key.Exponent);
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    }
    Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build.get()));
    Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, ec ? "EC" : "RSA", nullptr));
    EVP_PKEY* made = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(context.get()), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()), 1);
    Owned<EVP_PKEY> key(made);
    unsigned char* der = nullptr;
    const int size = i2d_PUBKEY(key.get(), &der);
    Owned<unsigned char> owned(der);
    EXPECT_GT(size, 0);
    Sha256 hash;
    hash.Update(der, static_cast<std::size_t>(size));
    return hash.FinalHex();
}

TEST(KeyFingerprint, MatchesOpenSslForEveryKindAndLength) {
    std::vector<TPublicKeyText> keys(BuiltInPublicKeys().begin(), BuiltInPublicKeys().end());
    // Short moduli use DER's short length form, and one whose top bit is
    // clear needs no zero byte in front.
    keys.push_back({"3", "340282366920938463463374607431768211507", TKeyKind::kkRsa, {}});
    keys.push_back({"65537", "1000000000000000000000000000000000000007", TKeyKind::kkRsa, {}});
    ASSERT_GE(keys.size(), 4u);
    for (const TPublicKeyText& key : keys) {
        EXPECT_EQ(KeyFingerprint(key), OpenSslFingerprint(key)) << KeyKindText(key);
    }
}

TEST(KeyFingerprint, TrustedKeyTextsNameKindAndFingerprint) {
    const TPublicKeyText keys[] = {
        {"3", "340282366920938463463374607431768211507", TKeyKind::kkRsa, {}},
        BuiltInPublicKeys().front(),
    };
    const std::string lines = TrustedKeyLines(keys);
    EXPECT_EQ(lines, "Trusted key: RSA 129 " + KeyFingerprint(keys[0]) + "\nTrusted key: " +
                         KeyKindText(keys[1]) + " " + KeyFingerprint(keys[1]) + "\n");
    EXPECT_EQ(TrustedKeyList(keys), KeyFingerprint(keys[0]) + " (RSA 129), " +
                                        KeyFingerprint(keys[1]) + " (" + KeyKindText(keys[1]) +
                                        ")");
}

}  // namespace
}  // namespace qeva
