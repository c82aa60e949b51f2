#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace qeva {

// The sizes of the newer key kind: a P-256 public point (X then Y) and an
// ECDSA signature (r then s), 32 big-endian bytes each half.
inline constexpr std::size_t kEcdsaPointBytes = 64;
inline constexpr std::size_t kEcdsaSignatureBytes = 64;
inline constexpr std::size_t kSha256Bytes = 32;

// Whether Signature (r || s) is an ECDSA signature of the SHA-256 digest
// Digest by the P-256 key whose public point is PublicPoint (X || Y). The
// platform's own cryptography does the work (OpenSSL on Linux, BCrypt on
// Windows). Raises nothing: a malformed key, digest or signature just does
// not verify.
bool VerifyEcdsaP256(std::span<const unsigned char> PublicPoint,
                     std::span<const unsigned char> Digest,
                     std::span<const unsigned char> Signature);

}  // namespace qeva
