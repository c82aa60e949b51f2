#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qeva {

// Incremental SHA-1 (OpenSSL on Linux, BCrypt on Windows).
class Sha1 {
  public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    // Starts a new computation.
    void Reset();
    void Update(const void* Data, std::size_t Size);
    void Update(std::string_view Text) { Update(Text.data(), Text.size()); }
    // 40 lower-case hexadecimal digits; the object must be Reset before reuse.
    std::string FinalHex();

  private:
    struct State;
    std::unique_ptr<State> State_;
};

}  // namespace qeva
