#pragma once

#include <string>

namespace qeva::publish {

// Signing a descriptor whose "expires" time (as written, empty for none) is
// not in the future makes one that every launcher refuses: raises
// std::runtime_error naming the time, unless Allowed. A time that is not of
// the launcher's form is always refused.
void CheckExpiryBeforeSigning(const std::string& Expires, bool Allowed);

}  // namespace qeva::publish
