#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qeva {

// The digests the launcher knows: SHA-1 for the descriptors and files of the
// older key kind, SHA-256 for everything the newer kind signs.
enum class THashKind { hkSha1 = 0, hkSha256 = 1 };

// Hexadecimal digits of a digest of the kind (40 or 64).
constexpr std::size_t HexLength(THashKind Kind) {
    return Kind == THashKind::hkSha1 ? 40 : 64;
}

// The largest digest in bytes.
inline constexpr std::size_t kMaxDigestBytes = 32;

// Incremental digest of one kind (OpenSSL on Linux, BCrypt on Windows).
class HashContext {
  public:
    explicit HashContext(THashKind Kind);
    ~HashContext();
    HashContext(const HashContext&) = delete;
    HashContext& operator=(const HashContext&) = delete;

    THashKind Kind() const { return Kind_; }
    // Starts a new computation.
    void Reset();
    void Update(const void* Data, std::size_t Size);
    void Update(std::string_view Text) { Update(Text.data(), Text.size()); }
    // The digest's bytes (20 or 32 of them are used); the object must be
    // Reset before reuse.
    std::size_t Final(std::array<unsigned char, kMaxDigestBytes>& Digest);
    // The same as lower-case hexadecimal digits.
    std::string FinalHex();

  private:
    struct State;
    THashKind Kind_;
    std::unique_ptr<State> State_;
};

}  // namespace qeva
