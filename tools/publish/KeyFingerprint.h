#pragma once

#include <string>

#include "Signer.h"

namespace qeva::publish {

// The SHA-256 of the key's DER SubjectPublicKeyInfo in 64 lower-case
// hexadecimal digits: what "openssl pkey -pubin -outform DER | sha256sum"
// gives for its PEM public key, whichever form it was read from. Raises
// std::runtime_error for a key OpenSSL cannot take.
std::string KeyFingerprint(const TPublicKey& Key);

// "P-256" or "RSA <bits>", as the key's fingerprint is shown beside it.
std::string KeyKindName(const TPublicKey& Key);

}  // namespace qeva::publish
