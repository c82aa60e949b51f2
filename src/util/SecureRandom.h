#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qeva {

// Fills the buffer from the OS's cryptographically secure source; raises when
// the source fails.
void SecureRandomBytes(void* Buffer, std::size_t Size);

// A number r with 0 <= r < 2^63 - 1, for nonces and unguessable names.
std::uint64_t SecureRandom63();

// Exactly 16 upper-case hexadecimal digits.
std::string Hex16(std::uint64_t Value);

}  // namespace qeva
