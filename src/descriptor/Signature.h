#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "util/EcdsaP256.h"

namespace qeva {

// Plain RSA over the bare SHA-1 digest: true when SignatureText (decimal)
// raised to the public exponent modulo the modulus of one of the built-in
// keys equals the digest read as a big-endian number from DigestHex. Raises no error of
// its own; malformed texts just give numbers that do not match.
//
// Leading zeros of SignatureText are ignored; a text with more than
// kSignatureDigitsPerModulusDigit times the modulus' digits after them does
// not match, whatever its value, so the work stays bounded.
bool VerifySignature(std::string_view DigestHex, std::string_view SignatureText);

inline constexpr std::size_t kSignatureDigitsPerModulusDigit = 2;

// The same check against a given key (decimal exponent and modulus).
bool VerifySignatureWith(std::string_view DigestHex, std::string_view SignatureText,
                         std::string_view ExponentText, std::string_view ModulusText);

// The kinds of key a launcher may trust: RSA over the SHA-1 of the canonical
// content, or ECDSA on P-256 over the SHA-256 of the strict canonical content.
enum class TKeyKind { kkRsa = 0, kkEcdsaP256 = 1 };

// A public key as text: an RSA key as decimal exponent and modulus, a P-256
// key as its public point X || Y in 128 hexadecimal digits.
struct TPublicKeyText {
    std::string_view Exponent;
    std::string_view Modulus;
    TKeyKind Kind = TKeyKind::kkRsa;
    std::string_view EcPoint;
};

// The same check against several keys: true when one of the RSA keys among
// them verifies.
bool VerifySignatureWithAny(std::string_view DigestHex, std::string_view SignatureText,
                            std::span<const TPublicKeyText> Keys);

// The ECDSA check: true when SignatureHex (r || s, 128 lower-case
// hexadecimal digits) is a signature of the SHA-256 digest Sha256 by the
// P-256 key EcPointHex (X || Y). Raises no error; malformed texts fail.
bool VerifyEcdsaSignatureWith(std::span<const unsigned char> Sha256, std::string_view SignatureHex,
                              std::string_view EcPointHex);

// The same against several keys: true when one of the P-256 keys among them
// verifies.
bool VerifyEcdsaSignatureWithAny(std::span<const unsigned char> Sha256,
                                 std::string_view SignatureHex,
                                 std::span<const TPublicKeyText> Keys);

// The built-in keys; the first is the current one, the others are kept
// while a publisher moves from an old key to a new one.
std::span<const TPublicKeyText> BuiltInPublicKeys();
// The first built-in RSA key as decimal digit texts (empty without one).
std::string_view BuiltInPublicExponent();
std::string_view BuiltInPublicModulus();

}  // namespace qeva
