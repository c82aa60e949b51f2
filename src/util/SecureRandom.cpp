#include "util/SecureRandom.h"

#include <cstdio>

namespace qeva {

std::uint64_t SecureRandom63() {
    const std::uint64_t limit = (std::uint64_t{1} << 63) - 1;
    for (;;) {
        std::uint64_t value = 0;
        SecureRandomBytes(&value, sizeof value);
        value &= (std::uint64_t{1} << 63) - 1;
        // Rejecting the one top value keeps the draw uniform below the limit.
        if (value < limit) {
            return value;
        }
    }
}

std::string Hex16(std::uint64_t Value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(Value));
    return text;
}

}  // namespace qeva
