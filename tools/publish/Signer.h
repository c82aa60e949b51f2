#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qeva::publish {

// The publisher's RSA private key (PEM), loaded with OpenSSL.
class TPrivateKey {
  public:
    // Raises std::runtime_error when the file cannot be read or holds no RSA
    // private key.
    static TPrivateKey Load(const std::string& Path);

    TPrivateKey(TPrivateKey&&) noexcept;
    TPrivateKey& operator=(TPrivateKey&&) noexcept;
    ~TPrivateKey();

    int Bits() const;
    std::string ExponentDecimal() const;
    std::string ModulusDecimal() const;
    // The digest (hexadecimal) as a number raised to the private exponent
    // modulo the modulus, in decimal: what the launcher's check expects.
    std::string SignDigest(std::string_view DigestHex) const;

  private:
    struct State;
    explicit TPrivateKey(std::unique_ptr<State> State);
    std::unique_ptr<State> State_;
};

// The public key the launcher is built with: decimal exponent and modulus.
struct TPublicKey {
    std::string Exponent;
    std::string Modulus;

    // Reads the "exponent=" / "modulus=" text that keygen writes, or a PEM
    // public or private key. Raises std::runtime_error.
    static TPublicKey Load(const std::string& Path);
    int Bits() const;
};

// The only key size the launcher accepts.
constexpr int kKeyBits = 4096;

// The digest (40 lower-case hexadecimal digits) the launcher computes for
// the document. Raises EXmlError/EConvertError like the launcher's parse.
std::string DocumentDigest(std::string_view Document);

// The document with its "signature" element set to a valid signature (the
// element is added before the root's end tag when missing); every other byte
// stays as it was.
std::string SignDocument(const std::string& Document, const TPrivateKey& Key);

}  // namespace qeva::publish
