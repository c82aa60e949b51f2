#include "Signer.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <regex>
#include <stdexcept>

#include "FileText.h"
#include "descriptor/BigNum.h"
#include "descriptor/Descriptor.h"
#include "descriptor/Signature.h"
#include "descriptor/SignatureElement.h"

namespace qeva::publish {

namespace {

struct BnFree {
    void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

std::string Decimal(const BIGNUM* Number) {
    char* text = BN_bn2dec(Number);
    if (text == nullptr) {
        throw std::runtime_error("out of memory");
    }
    std::string result(text);
    OPENSSL_free(text);
    return result;
}

Bn Parameter(const EVP_PKEY* Key, const char* Name) {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(Key, Name, &value) != 1) {
        throw std::runtime_error(std::string("the key has no RSA parameter \"") + Name + "\"");
    }
    return Bn(value);
}

Pkey ReadPem(const std::string& Text, bool Private) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(Text.data(), static_cast<int>(Text.size())));
    EVP_PKEY* key = Private ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                            : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    if (key != nullptr && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    return Pkey(key);
}

}  // namespace

struct TPrivateKey::State {
    Pkey key;
    Bn modulus;
    Bn privateExponent;
};

TPrivateKey::TPrivateKey(std::unique_ptr<State> AState) : State_(std::move(AState)) {}
TPrivateKey::TPrivateKey(TPrivateKey&&) noexcept = default;
TPrivateKey& TPrivateKey::operator=(TPrivateKey&&) noexcept = default;
TPrivateKey::~TPrivateKey() = default;

TPrivateKey TPrivateKey::Load(const std::string& Path) {
    Pkey key = ReadPem(ReadFileText(Path), true);
    if (!key) {
        throw std::runtime_error(Path + " holds no RSA private key in PEM form");
    }
    auto state = std::make_unique<State>();
    state->modulus = Parameter(key.get(), OSSL_PKEY_PARAM_RSA_N);
    state->privateExponent = Parameter(key.get(), OSSL_PKEY_PARAM_RSA_D);
    state->key = std::move(key);
    return TPrivateKey(std::move(state));
}

int TPrivateKey::Bits() const {
    return BN_num_bits(State_->modulus.get());
}

std::string TPrivateKey::ExponentDecimal() const {
    return Decimal(Parameter(State_->key.get(), OSSL_PKEY_PARAM_RSA_E).get());
}

std::string TPrivateKey::ModulusDecimal() const {
    return Decimal(State_->modulus.get());
}

std::string TPrivateKey::SignDigest(std::string_view DigestHex) const {
    const std::string hex(DigestHex);
    BIGNUM* digest = nullptr;
    if (hex.empty() || BN_hex2bn(&digest, hex.c_str()) != static_cast<int>(hex.size())) {
        BN_free(digest);
        throw std::invalid_argument("not a hexadecimal digest: " + hex);
    }
    const Bn digestNumber(digest);
    const Bn signature(BN_new());
    const std::unique_ptr<BN_CTX, CtxFree> context(BN_CTX_new());
    if (!signature || !context ||
        BN_mod_exp_mont_consttime(signature.get(), digestNumber.get(),
                                  State_->privateExponent.get(), State_->modulus.get(),
                                  context.get(), nullptr) != 1) {
        throw std::runtime_error("the private-key operation failed");
    }
    return Decimal(signature.get());
}

TPublicKey TPublicKey::Load(const std::string& Path) {
    const std::string text = ReadFileText(Path);
    TPublicKey key;
    if (text.find("-----BEGIN") != std::string::npos) {
        Pkey pem = ReadPem(text, text.find("PRIVATE KEY-----") != std::string::npos);
        if (!pem) {
            throw std::runtime_error(Path + " holds no RSA key in PEM form");
        }
        key.Exponent = Decimal(Parameter(pem.get(), OSSL_PKEY_PARAM_RSA_E).get());
        key.Modulus = Decimal(Parameter(pem.get(), OSSL_PKEY_PARAM_RSA_N).get());
        return key;
    }
    std::smatch match;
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
    TBigNum modulus;
    modulus.SetDecimal(Modulus);
    return modulus.BitLength();
}

std::string DocumentDigest(std::string_view Document) {
    return DigestDocument(Document).Digest;
}

std::string SignDocument(const std::string& Document, const TPrivateKey& Key) {
    const std::string digest = DocumentDigest(Document);
    const std::string signature = Key.SignDigest(digest);
    // The launcher's own check, so a signer that disagrees with it never
    // publishes anything.
    if (!VerifySignatureWith(digest, signature, Key.ExponentDecimal(), Key.ModulusDecimal())) {
        throw std::runtime_error("the signature does not verify with the launcher's check");
    }
    return SetSignatureValue(Document, signature);
}

}  // namespace qeva::publish
