#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "descriptor/Descriptor.h"

// The checks "check" makes of the descriptor document itself, before a
// publisher lets it replace the live one.
namespace qeva::publish {

// Lines without their leading word, and the parts of the summary line.
struct TCheckReport {
    std::vector<std::string> Problems;
    std::vector<std::string> Warnings;
    std::vector<std::string> Summary;
};

// Less time than this left before "expires" is worth a warning.
inline constexpr std::int64_t kExpiryWarningSeconds = 7 * 24 * 60 * 60;

// The document must verify with at least one of the public keys (each by its
// kind, as verify loads them); without keys the signature is only described.
// A nonce without an origin is a problem too: a static document carrying one
// never matches a launcher's request. Raises std::runtime_error for a key
// that cannot be loaded or that the launcher does not accept.
void CheckSignature(std::string_view Document, const TDescriptorContent& Content,
                    const std::vector<std::string>& KeyPaths, TCheckReport& Report);

// "expires" must lie after Now (seconds since 1970-01-01 UTC), as the
// launcher measures it.
void CheckExpiry(const TDescriptorContent& Content, std::int64_t Now, TCheckReport& Report);

// "release" must be a number; with a previous document (its path), above
// its release, where a document without one counts as 0. Raises
// std::runtime_error when the previous document cannot be read or parsed.
void CheckRelease(const TDescriptorContent& Content, const std::optional<std::string>& PreviousPath,
                  TCheckReport& Report);

}  // namespace qeva::publish
