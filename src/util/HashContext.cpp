/*
 * Writes a finished digest as hexadecimal text, taking only the bytes Final counts.
 */
#include "util/HashContext.h"

#include "util/Text.h"

namespace qeva {

std::string HashContext::FinalHex() {
    std::array<unsigned char, kMaxDigestBytes> digest{};
    const std::size_t length = Final(digest);
    return LowerHex(digest.data(), length);
}

}  // namespace qeva
