#pragma once

#include <cstddef>
#include <span>
#include <string_view>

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

// A public key as decimal digit texts.
struct TPublicKeyText {
    std::string_view Exponent;
    std::string_view Modulus;
};

// The same check against several keys: true when one of them verifies.
bool VerifySignatureWithAny(std::string_view DigestHex, std::string_view SignatureText,
                            std::span<const TPublicKeyText> Keys);

// The built-in keys; the first is the current one, the others are kept
// while a publisher moves from an old key to a new one.
std::span<const TPublicKeyText> BuiltInPublicKeys();
// The current (first) built-in key as decimal digit texts.
std::string_view BuiltInPublicExponent();
std::string_view BuiltInPublicModulus();

}  // namespace qeva
