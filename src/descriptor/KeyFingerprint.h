#pragma once

#include <span>
#include <string>

#include "descriptor/Signature.h"

namespace qeva {

// The SHA-256 of the key's DER SubjectPublicKeyInfo, in 64 lower-case
// hexadecimal digits: what `openssl pkey -pubin -outform DER | sha256sum`
// prints for the same key, so a user can compare the launcher's keys with
// the publisher's.
std::string KeyFingerprint(const TPublicKeyText& Key);

// "P-256" or "RSA <bits>".
std::string KeyKindText(const TPublicKeyText& Key);

// One line per key, "Trusted key: <kind> <fingerprint>", each ending in a
// line feed.
std::string TrustedKeyLines(std::span<const TPublicKeyText> Keys);

// "<fingerprint> (<kind>), ..." for a log line.
std::string TrustedKeyList(std::span<const TPublicKeyText> Keys);

}  // namespace qeva
