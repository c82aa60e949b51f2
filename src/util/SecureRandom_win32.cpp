#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>

#include <stdexcept>
#include <string>

#include "util/SecureRandom.h"

namespace qeva {

void SecureRandomBytes(void* buffer, std::size_t size) {
    NTSTATUS status = BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer),
                                      static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
        throw std::runtime_error("Secure random source failed: status " +
                                 std::to_string(static_cast<long>(status)));
    }
}

}  // namespace qeva
