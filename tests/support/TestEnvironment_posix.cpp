/*
 * Remembers the variable's value on construction and writes it back on destruction through the
 * same helper, which removes the variable for an absent or an empty value.
 */
#include <cstdlib>
#include <utility>

#include "support/TestEnvironment.h"

namespace qeva::test {

namespace {

void Put(const std::string& Name, const std::optional<std::string>& Value) {
    if (Value && !Value->empty()) {
        ::setenv(Name.c_str(), Value->c_str(), 1);
    } else {
        ::unsetenv(Name.c_str());
    }
}

}  // namespace

ScopedEnvironment::ScopedEnvironment(std::string Name, const std::string& Value)
    : Name_(std::move(Name)) {
    // The text is copied before Put, since setenv may invalidate the pointer from getenv.
    if (const char* previous = std::getenv(Name_.c_str())) {
        Previous_ = previous;
    }
    Put(Name_, Value);
}

ScopedEnvironment::~ScopedEnvironment() {
    Put(Name_, Previous_);
}

}  // namespace qeva::test
