#include "Signer.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <regex>
#include <stdexcept>
#include <vector>

#include "FileText.h"
#include "descriptor/BigNum.h"
#include "descriptor/Descriptor.h"
#include "descriptor/Signature.h"
#include "descriptor/SignatureElement.h"

namespace qeva::publish {

namespace {

struct BnFree {
    void operator()(BIGNUM* N) const { BN_clear_free(N); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct PkeyFree {
    void operator()(EVP_PKEY* K) const { EVP_PKEY_free(K); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct BioFree {
    void operator()(BIO* B) const { BIO_free(B); }
};

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* C) const { EVP_PKEY_CTX_free(C); }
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

// Everything a signature needs, read once: signing threads only read it.
struct TPrivateKey::State {
    Pkey key;
    Bn modulus;
    std::string exponentDecimal;
    std::string modulusDecimal;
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
    state->modulusDecimal = Decimal(state->modulus.get());
    state->exponentDecimal = Decimal(Parameter(key.get(), OSSL_PKEY_PARAM_RSA_E).get());
    state->key = std::move(key);
    return TPrivateKey(std::move(state));
}

TPrivateKey LoadSigningKey(const std::string& Path) {
    TPrivateKey key = TPrivateKey::Load(Path);
    if (key.Bits() != kKeyBits) {
        throw std::runtime_error("the key has " + std::to_string(key.Bits()) +
                                 " bits; the launcher needs " + std::to_string(kKeyBits));
    }
    return key;
}

int TPrivateKey::Bits() const {
    return BN_num_bits(State_->modulus.get());
}

std::string TPrivateKey::ExponentDecimal() const {
    return State_->exponentDecimal;
}

std::string TPrivateKey::ModulusDecimal() const {
    return State_->modulusDecimal;
}

std::string TPrivateKey::SignDigest(std::string_view DigestHex) const {
    const std::string hex(DigestHex);
    BIGNUM* digest = nullptr;
    if (hex.empty() || BN_hex2bn(&digest, hex.c_str()) != static_cast<int>(hex.size())) {
        BN_free(digest);
        throw std::invalid_argument("not a hexadecimal digest: " + hex);
    }
    const Bn digestNumber(digest);
    // The raw private-key operation (no padding) on the digest as a number
    // of the modulus' length: OpenSSL's own, with the CRT speed-up and
    // blinding, and safe to run on several threads at once.
    const std::size_t length = static_cast<std::size_t>(BN_num_bytes(State_->modulus.get()));
    std::vector<unsigned char> input(length);
    std::vector<unsigned char> output(length);
    std::size_t outputLength = output.size();
    const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(
        EVP_PKEY_CTX_new(State_->key.get(), nullptr));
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
