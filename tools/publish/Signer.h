#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "descriptor/Signature.h"

namespace qeva::publish {

// A publisher's private key (PEM), loaded with OpenSSL: RSA (the older kind)
// or ECDSA on P-256 (the newer kind).
class TPrivateKey {
  public:
    // Raises std::runtime_error when the file cannot be read or holds no RSA
    // or P-256 private key.
    static TPrivateKey Load(const std::string& Path);

    TPrivateKey(TPrivateKey&&) noexcept;
    TPrivateKey& operator=(TPrivateKey&&) noexcept;
    ~TPrivateKey();

    TKeyKind Kind() const;
    // The RSA modulus' bits, or the curve's (256).
    int Bits() const;
    // RSA only.
    std::string ExponentDecimal() const;
    std::string ModulusDecimal() const;
    // The digest (hexadecimal) as a number raised to the private exponent
    // modulo the modulus, in decimal: what the launcher's check expects.
    std::string SignDigest(std::string_view DigestHex) const;
    // P-256 only: the public point X || Y in 128 hexadecimal digits.
    std::string EcPointHex() const;
    // r || s (128 lower-case hexadecimal digits) of an ECDSA signature of a
    // SHA-256 digest given in hexadecimal.
    std::string SignEcdsa(std::string_view Sha256Hex) const;

  private:
    struct State;
    explicit TPrivateKey(std::unique_ptr<State> State);
    std::unique_ptr<State> State_;
};

// A public key the launcher may be built with.
struct TPublicKey {
    TKeyKind Kind = TKeyKind::kkRsa;
    std::string Exponent;  // RSA: decimal
    std::string Modulus;
    std::string EcPoint;  // P-256: X || Y, hexadecimal

    // Reads the "exponent=" / "modulus=" text that keygen --kind rsa
    // writes, or a PEM public or private key of either kind. Raises
    // std::runtime_error.
    static TPublicKey Load(const std::string& Path);
    int Bits() const;
    TPublicKeyText Text() const { return {Exponent, Modulus, Kind, EcPoint}; }
};

// The only RSA key size the launcher accepts.
constexpr int kKeyBits = 4096;

// TPrivateKey::Load, refusing an RSA key of another size.
TPrivateKey LoadSigningKey(const std::string& Path);
// The same for several keys.
std::vector<TPrivateKey> LoadSigningKeys(const std::vector<std::string>& Paths);
// Raises std::runtime_error for a public key of a kind or size the launcher
// does not accept.
void CheckPublicKey(const TPublicKey& Key);

// The digest (40 lower-case hexadecimal digits) the launcher computes for
// the document. Raises EXmlError/EConvertError like the launcher's parse.
std::string DocumentDigest(std::string_view Document);

// The document with its "signature" element carrying a valid signature of
// each key, by its kind ("value" for RSA, "ecdsa" for P-256; the element is
// added before the root's end tag when missing); every other byte stays as
// it was.
std::string SignDocument(const std::string& Document, const TPrivateKey& Key);
std::string SignDocument(const std::string& Document, std::span<const TPrivateKey> Keys);

// Whether the document's signature of the key's kind verifies with it.
bool VerifyDocument(std::string_view Document, const TPublicKey& Key);

}  // namespace qeva::publish
