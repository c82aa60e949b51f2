#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qeva::test {

// r || s (128 lower-case hexadecimal digits) of an ECDSA signature of a
// SHA-256 digest by the P-256 key with the private scalar PrivateHex and the
// public point PointHex (X || Y), made with the platform's cryptography
// (OpenSSL, BCrypt). Raises std::runtime_error when it cannot sign.
std::string SignEcdsaP256(std::span<const unsigned char> Sha256, std::string_view PrivateHex,
                          std::string_view PointHex);

}  // namespace qeva::test
