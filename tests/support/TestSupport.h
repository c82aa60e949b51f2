#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qeva::test {

// Runs the main thread's queue until `Done` holds; false on time-out.
bool PumpUntil(const std::function<bool()>& Done,
               std::chrono::milliseconds Timeout = std::chrono::seconds(20));

// On any thread: looks whether `Done` holds every few milliseconds, for
// what another process or thread brings about that no signal announces;
// false on time-out.
bool WaitUntil(const std::function<bool()>& Done,
               std::chrono::milliseconds Timeout = std::chrono::seconds(20));

// Drops whatever is still queued for the main thread (between tests).
void DrainQueue();

// A fresh directory removed again with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return Path_; }
    // The directory as a UTF-8 string with a trailing separator.
    std::string Str() const;

  private:
    std::filesystem::path Path_;
};

void WriteFile(const std::filesystem::path& Path, const std::string& Content);
// 40 lower-case hexadecimal digits, as a descriptor's "sha1" is written.
std::string Sha1Hex(std::string_view Content);
// 64 lower-case hexadecimal digits, as a descriptor's "sha256" is written.
std::string Sha256Hex(std::string_view Content);
std::string ReadFile(const std::filesystem::path& Path);
// Size bytes without repeats (so that content-defined cuts fall by the
// hash), the same for the same Seed.
std::string RandomBytes(std::size_t Size, unsigned Seed);

}  // namespace qeva::test
