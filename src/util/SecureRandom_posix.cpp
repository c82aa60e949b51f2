/*
 * Fills a buffer from the kernel's getrandom, looping until every byte is written and throwing
 * when the call fails.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "util/SecureRandom.h"

namespace qeva {

void SecureRandomBytes(void* Buffer, std::size_t Size) {
    auto* out = static_cast<unsigned char*>(Buffer);
    while (Size > 0) {
        ssize_t got = ::getrandom(out, Size, 0);
        if (got < 0) {
            // A signal arrived before any byte was delivered; nothing has advanced, so ask again.
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("Secure random source failed: ") +
                                     std::strerror(errno));
        }
        out += got;
        Size -= static_cast<std::size_t>(got);
    }
}

}  // namespace qeva
