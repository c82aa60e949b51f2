/*
 * Loads RSA and P-256 keys through OpenSSL, signs descriptors with them and verifies signed ones.
 * A document is reduced to two digests: RSA keys sign the plain one, and the result goes into the
 * "value" attribute; P-256 keys sign the strict one, for the "ecdsa" attribute. Private keys are
 * read once into a state that signing does not change, so several threads can share them. Signing
 * uses OpenSSL, but each new signature is then checked with the launcher's own verification code,
 * and a mismatch raises an exception before any document is returned.
 */
#include "Signer.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <regex>
#include <stdexcept>
#include <vector>

#include "FileText.h"
#include "OpensslHandles.h"
#include "descriptor/BigNum.h"
#include "descriptor/Descriptor.h"
#include "descriptor/Signature.h"
#include "descriptor/SignatureElement.h"
#include "util/Text.h"

namespace qeva::publish {

namespace {

// BN_bn2dec allocates the text, so it is copied and then released with OPENSSL_free, not free or
// delete.
std::string Decimal(const BIGNUM* Number) {
    char* text = BN_bn2dec(Number);
    if (text == nullptr) {
        throw std::runtime_error("out of memory");
    }
    std::string result(text);
    OPENSSL_free(text);
    return result;
}

// With value null on entry OpenSSL allocates a new number, which the returned Bn owns.
Bn Parameter(const EVP_PKEY* Key, const char* Name) {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(Key, Name, &value) != 1) {
        throw std::runtime_error(std::string("the key has no parameter \"") + Name + "\"");
    }
    return Bn(value);
}

// An RSA key, or an EC key on P-256; nothing else.
Pkey ReadPem(const std::string& Text, bool Private) {
    // The BIO reads Text in place without copying it, so Text must outlive it.
    Bio bio(BIO_new_mem_buf(Text.data(), static_cast<int>(Text.size())));
    Pkey key(Private ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                     : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    // An empty result stands for unreadable text as well as for an unsupported key; the callers
    // turn it into an error that names the file.
    if (!key) {
        return key;
    }
    if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) {
        return key;
    }
    // "prime256v1" is OpenSSL's name for P-256. A key on another curve, or one whose group name
    // cannot be read, falls through to the null return.
    char group[64] = {};
    if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC &&
        EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       nullptr) == 1 &&
        std::string_view(group) == "prime256v1") {
        return key;
    }
    return nullptr;
}

// Relies on ReadPem having let through only RSA and P-256 keys: whatever is not RSA counts as
// P-256 here.
TKeyKind KindOf(const EVP_PKEY* Key) {
    return EVP_PKEY_get_base_id(Key) == EVP_PKEY_RSA ? TKeyKind::kkRsa : TKeyKind::kkEcdsaP256;
}

// X || Y of a P-256 key, 32 bytes each.
std::string PublicPointHex(const EVP_PKEY* Key) {
    // BN_bn2binpad fills up with zeros on the left, so a coordinate that needs only 31 bytes still
    // takes 32 and Y starts at offset 32. The result has 128 hexadecimal digits.
    unsigned char point[64];
    const Bn x = Parameter(Key, OSSL_PKEY_PARAM_EC_PUB_X);
    const Bn y = Parameter(Key, OSSL_PKEY_PARAM_EC_PUB_Y);
    if (BN_bn2binpad(x.get(), point, 32) != 32 || BN_bn2binpad(y.get(), point + 32, 32) != 32) {
        throw std::runtime_error("the key's public point does not fit P-256");
    }
    return LowerHex(point, sizeof point);
}

}  // namespace

// Everything a signature needs, read once: signing threads only read it.
struct TPrivateKey::State {
    Pkey key;
    TKeyKind kind = TKeyKind::kkRsa;
    // The modulus and the two decimal texts are set for RSA keys only, ecPoint for P-256 keys
    // only; the others stay empty.
    Bn modulus;
    std::string exponentDecimal;
    std::string modulusDecimal;
    std::string ecPoint;
};

// These members are defined here because State is complete only in this file, and unique_ptr needs
// the complete type to delete it. A moved-from key has no State, and its other methods must not be
// called.
TPrivateKey::TPrivateKey(std::unique_ptr<State> AState) : State_(std::move(AState)) {}
TPrivateKey::TPrivateKey(TPrivateKey&&) noexcept = default;
TPrivateKey& TPrivateKey::operator=(TPrivateKey&&) noexcept = default;
TPrivateKey::~TPrivateKey() = default;

// Takes an RSA key of any length; LoadSigningKey adds the size check. The decimal texts and the
// point are worked out here so that signing a request need not convert them again.
TPrivateKey TPrivateKey::Load(const std::string& Path) {
    Pkey key = ReadPem(ReadFileText(Path), true);
    if (!key) {
        throw std::runtime_error(Path + " holds no RSA or P-256 private key in PEM form");
    }
    auto state = std::make_unique<State>();
    state->kind = KindOf(key.get());
    if (state->kind == TKeyKind::kkRsa) {
        state->modulus = Parameter(key.get(), OSSL_PKEY_PARAM_RSA_N);
        state->modulusDecimal = Decimal(state->modulus.get());
        state->exponentDecimal = Decimal(Parameter(key.get(), OSSL_PKEY_PARAM_RSA_E).get());
    } else {
        state->ecPoint = PublicPointHex(key.get());
    }
    // Moved last, because the parameters above are read from key.
    state->key = std::move(key);
    return TPrivateKey(std::move(state));
}

namespace {

// A P-256 key has its one size; an RSA key must have the one the launcher's
// arithmetic is built for.
void CheckKeySize(TKeyKind Kind, int Bits) {
    if (Kind == TKeyKind::kkRsa && Bits != kKeyBits) {
        throw std::runtime_error("the key has " + std::to_string(Bits) +
                                 " bits; the launcher needs " + std::to_string(kKeyBits));
    }
}

}  // namespace

// The way to get a key for signing: Load alone would accept an RSA key whose length the launcher
// cannot verify.
TPrivateKey LoadSigningKey(const std::string& Path) {
    TPrivateKey key = TPrivateKey::Load(Path);
    CheckKeySize(key.Kind(), key.Bits());
    return key;
}

// Keeps the order of Paths and stops with an exception at the first key that fails. No paths give
// no keys, so the commands test for that themselves.
std::vector<TPrivateKey> LoadSigningKeys(const std::vector<std::string>& Paths) {
    std::vector<TPrivateKey> keys;
    for (const std::string& path : Paths) {
        keys.push_back(LoadSigningKey(path));
    }
    return keys;
}

// TPublicKey::Load does not look at the size, so this is a separate step for its callers.
void CheckPublicKey(const TPublicKey& Key) {
    CheckKeySize(Key.Kind, Key.Bits());
}

TKeyKind TPrivateKey::Kind() const {
    return State_->kind;
}

int TPrivateKey::Bits() const {
    return State_->kind == TKeyKind::kkRsa ? BN_num_bits(State_->modulus.get()) : 256;
}

std::string TPrivateKey::EcPointHex() const {
    return State_->ecPoint;
}

// Signs a digest already computed, given as 64 hexadecimal digits, and returns r and s as 32 bytes
// each, 128 digits in all.
std::string TPrivateKey::SignEcdsa(std::string_view Sha256Hex) const {
    unsigned char digest[32];
    if (State_->kind != TKeyKind::kkEcdsaP256 || !HexToBytes(Sha256Hex, digest, sizeof digest)) {
        throw std::invalid_argument("not a P-256 key or not a SHA-256 digest");
    }
    const PkeyCtx context(EVP_PKEY_CTX_new(State_->key.get(), nullptr));
    // Sized for the longest DER signature this key can give; derLength holds that capacity on
    // entry to EVP_PKEY_sign and the real length afterwards.
    std::vector<unsigned char> der(EVP_PKEY_get_size(State_->key.get()));
    std::size_t derLength = der.size();
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(context.get(), der.data(), &derLength, digest, sizeof digest) != 1) {
        throw std::runtime_error("the ECDSA signing failed");
    }
    // DER drops leading zeros and adds a zero byte before a high top bit, so r and s vary in
    // length. They are decoded and padded back to 32 bytes each. d2i_ECDSA_SIG moves the pointer
    // it is given, hence the separate cursor.
    const unsigned char* cursor = der.data();
    const EcdsaSig signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derLength)));
    unsigned char raw[64];
    if (!signature || BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), raw, 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), raw + 32, 32) != 32) {
        throw std::runtime_error("the ECDSA signature cannot be read");
    }
    return LowerHex(raw, sizeof raw);
}

std::string TPrivateKey::ExponentDecimal() const {
    return State_->exponentDecimal;
}

std::string TPrivateKey::ModulusDecimal() const {
    return State_->modulusDecimal;
}

// Returns the signature as a decimal number, the form that VerifySignatureWith takes along with
// the decimal exponent and modulus.
std::string TPrivateKey::SignDigest(std::string_view DigestHex) const {
    if (State_->kind != TKeyKind::kkRsa) {
        throw std::invalid_argument("not an RSA key");
    }
    const std::string hex(DigestHex);
    BIGNUM* digest = nullptr;
    // BN_hex2bn stops at the first character that is not a digit and returns how many it used:
    // "12g4" gives 2, not 4, and is refused. By then it may have allocated a number, so that is
    // freed before the throw.
    if (hex.empty() || BN_hex2bn(&digest, hex.c_str()) != static_cast<int>(hex.size())) {
        BN_free(digest);
        throw std::invalid_argument("not a hexadecimal digest: " + hex);
    }
    const Bn digestNumber(digest);
    // The raw private-key operation (no padding) on the digest as a number
    // of the modulus' length: OpenSSL's own, with the CRT speed-up and
    // blinding, and safe to run on several threads at once.
    const std::size_t length = static_cast<std::size_t>(BN_num_bytes(State_->modulus.get()));
    // Without padding, OpenSSL wants input exactly as long as the modulus, 256 bytes for a
    // 2048-bit key, so the much shorter digest is filled up with zeros on the left.
    std::vector<unsigned char> input(length);
    std::vector<unsigned char> output(length);
    std::size_t outputLength = output.size();
    const PkeyCtx context(EVP_PKEY_CTX_new(State_->key.get(), nullptr));
    // The operation works modulo the key's modulus, so a digest number that is not below it is
    // refused.
    if (BN_cmp(digestNumber.get(), State_->modulus.get()) >= 0 ||
        BN_bn2binpad(digestNumber.get(), input.data(), static_cast<int>(length)) < 0 || !context ||
        EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_sign(context.get(), output.data(), &outputLength, input.data(), input.size()) !=
            1) {
        throw std::runtime_error("the private-key operation failed");
    }
    const Bn signature(BN_bin2bn(output.data(), static_cast<int>(outputLength), nullptr));
    if (!signature) {
        throw std::runtime_error("out of memory");
    }
    return Decimal(signature.get());
}

// Reads a public PEM key, the public half of a private PEM key, or a text file with "exponent="
// and "modulus=" lines. Only the fields of the key's kind are filled.
TPublicKey TPublicKey::Load(const std::string& Path) {
    const std::string text = ReadFileText(Path);
    TPublicKey key;
    if (text.find("-----BEGIN") != std::string::npos) {
        Pkey pem = ReadPem(text, text.find("PRIVATE KEY-----") != std::string::npos);
        if (!pem) {
            throw std::runtime_error(Path + " holds no RSA or P-256 key in PEM form");
        }
        key.Kind = KindOf(pem.get());
        if (key.Kind == TKeyKind::kkEcdsaP256) {
            key.EcPoint = PublicPointHex(pem.get());
            return key;
        }
        key.Exponent = Decimal(Parameter(pem.get(), OSSL_PKEY_PARAM_RSA_E).get());
        key.Modulus = Decimal(Parameter(pem.get(), OSSL_PKEY_PARAM_RSA_N).get());
        return key;
    }
    std::smatch match;
    // Each name must start its line, after spaces or tabs at most, and group 2 holds the digits:
    // "exponent = 65537" gives "65537". The first match counts, and the two lines may come in
    // either order.
    static const std::regex exponent(R"((^|\n)[ \t]*exponent[ \t]*=[ \t]*([0-9]+))");
    static const std::regex modulus(R"((^|\n)[ \t]*modulus[ \t]*=[ \t]*([0-9]+))");
    if (std::regex_search(text, match, exponent)) {
        key.Exponent = match[2];
    }
    if (std::regex_search(text, match, modulus)) {
        key.Modulus = match[2];
    }
    if (key.Exponent.empty() || key.Modulus.empty()) {
        throw std::runtime_error(
            Path + " is neither a PEM key nor an \"exponent=\"/\"modulus=\" key file");
    }
    return key;
}

int TPublicKey::Bits() const {
    if (Kind == TKeyKind::kkEcdsaP256) {
        return 256;
    }
    TBigNum modulus;
    modulus.SetDecimal(Modulus);
    return modulus.BitLength();
}

// The plain digest, which RSA keys sign; P-256 keys sign StrictDigest instead.
std::string DocumentDigest(std::string_view Document) {
    return DigestDocument(Document).Digest;
}

std::string SignDocument(const std::string& Document, const TPrivateKey& Key) {
    return SignDocument(Document, std::span(&Key, 1));
}

// Returns a signed copy. With no keys it equals Document, and if one key fails the exception
// discards what earlier keys had set.
std::string SignDocument(const std::string& Document, std::span<const TPrivateKey> Keys) {
    // The signature element is outside what either kind signs: setting one
    // attribute leaves the other's digest as it was.
    const TDocumentDigest digest = DigestDocument(Document);
    std::string result = Document;
    for (const TPrivateKey& key : Keys) {
        // The launcher's own check, so a signer that disagrees with it never
        // publishes anything.
        if (key.Kind() == TKeyKind::kkRsa) {
            const std::string signature = key.SignDigest(digest.Digest);
            if (!VerifySignatureWith(digest.Digest, signature, key.ExponentDecimal(),
                                     key.ModulusDecimal())) {
                throw std::runtime_error("the signature does not verify with the launcher's check");
            }
            result = SetSignatureAttribute(result, "value", signature);
        } else {
            const std::string signature = key.SignEcdsa(digest.StrictDigest);
            unsigned char strict[32];
            // The result needs no test: SignEcdsa has just converted the same text and would have
            // thrown.
            HexToBytes(digest.StrictDigest, strict, sizeof strict);
            if (!VerifyEcdsaSignatureWith(strict, signature, key.EcPointHex())) {
                throw std::runtime_error("the signature does not verify with the launcher's check");
            }
            result = SetSignatureAttribute(result, "ecdsa", signature);
        }
    }
    return result;
}

// Looks only at the attribute of Key's own kind, so a document signed with both kinds is checked
// once for each key.
bool VerifyDocument(std::string_view Document, const TPublicKey& Key) {
    const TDocumentDigest digest = DigestDocument(Document);
    if (Key.Kind == TKeyKind::kkRsa) {
        return VerifySignatureWith(digest.Digest, digest.Signature, Key.Exponent, Key.Modulus);
    }
    unsigned char strict[32];
    return HexToBytes(digest.StrictDigest, strict, sizeof strict) &&
           VerifyEcdsaSignatureWith(strict, digest.Ecdsa, Key.EcPoint);
}

}  // namespace qeva::publish
