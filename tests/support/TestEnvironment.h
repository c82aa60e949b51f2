#pragma once

#include <optional>
#include <string>

namespace qeva::test {

// Sets an environment variable of this process for the object's lifetime
// (an empty value removes it), then puts back what was there.
class ScopedEnvironment {
  public:
    ScopedEnvironment(std::string Name, const std::string& Value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    std::string Name_;
    std::optional<std::string> Previous_;
};

}  // namespace qeva::test
