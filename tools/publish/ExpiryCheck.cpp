/*
 * Throws when a descriptor about to be signed has an expiry time that is malformed or already
 * reached.
 */
#include "ExpiryCheck.h"

#include <chrono>
#include <optional>
#include <stdexcept>

#include "descriptor/OfflineRecord.h"

namespace qeva::publish {

void CheckExpiryBeforeSigning(const std::string& Expires, bool Allowed) {
    if (Expires.empty()) {
        return;
    }
    // The launcher's own reading of the attribute.
    const std::optional<std::int64_t> expires = ParseUtcTime(Expires);
    // Allowed is not consulted here, so it cannot let a malformed time through.
    if (!expires) {
        throw std::runtime_error("refused: the expiry time \"" + Expires +
                                 "\" is not of the form YYYY-MM-DDTHH:MM:SSZ");
    }
    const std::int64_t now = SecondsOf(std::chrono::system_clock::now());
    // A time equal to now is refused too, one second stricter than CheckExpiry, which passes a
    // document until the time is past.
    if (*expires <= now && !Allowed) {
        throw std::runtime_error("refused: the descriptor expires at " + Expires +
                                 ", which is not in the future (now " + FormatUtcTime(now) +
                                 "): every launcher would refuse it; --allow-expired signs it "
                                 "all the same");
    }
}

}  // namespace qeva::publish
