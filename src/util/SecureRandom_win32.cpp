/*
 * Fills a buffer with one call to the system's preferred BCrypt generator and throws when that
 * call reports failure.
 */
#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>

#include <stdexcept>
#include <string>

#include "util/SecureRandom.h"

namespace qeva {

void SecureRandomBytes(void* Buffer, std::size_t Size) {
    NTSTATUS status = BCryptGenRandom(nullptr, static_cast<PUCHAR>(Buffer),
                                      static_cast<ULONG>(Size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // Negative NTSTATUS values are warnings and errors; zero is success.
    if (status < 0) {
        throw std::runtime_error("Secure random source failed: status " +
                                 std::to_string(static_cast<long>(status)));
    }
}

}  // namespace qeva
