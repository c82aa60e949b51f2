#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qeva {

class InputFile;
class HashContext;
enum class THashKind;

// Hashes files through one reusable read buffer; one object per thread.
class FileHasher {
  public:
    FileHasher();
    ~FileHasher();
    FileHasher(const FileHasher&) = delete;
    FileHasher& operator=(const FileHasher&) = delete;

    // Asked before each block of Sha1 and Crc32; when it returns true the
    // hash stops with EAborted.
    void SetAbortCheck(std::function<bool()> AbortCheck) { AbortCheck_ = std::move(AbortCheck); }

    // SHA-1 of a file's whole contents as 40 lower-case hexadecimal digits. A
    // file that cannot be opened, or that is no regular disk file (a device),
    // hashes as empty input, so it never matches a listed digest; a read
    // error after opening raises EInOutError.
    std::string Sha1(const std::string& Path);
    // The same for a file just opened, read from where it stands; one not
    // open, or no regular disk file, hashes as empty input.
    std::string Sha1(InputFile& File);
    // The same with a digest of the given kind.
    std::string Hex(InputFile& File, THashKind Kind);
    // The standard CRC-32 (as in ZIP and zlib) of the rest of an open file.
    std::uint32_t Crc32(InputFile& File);
    // For a file of fewer than kFileBlockSize bytes expected: its CRC-32 when
    // it holds exactly Size bytes, found with a single read; nothing when
    // its size differs.
    std::optional<std::uint32_t> SmallFileCrc32(InputFile& File, std::size_t Size);

  private:
    void CheckAbort() const;

    std::unique_ptr<unsigned char[]> Buffer_;
    // One digest of each kind for every file, made when first needed:
    // setting one up costs more than hashing a small file.
    std::unique_ptr<HashContext> Digests_[2];
    std::function<bool()> AbortCheck_;
};

// The same with a buffer of their own.
std::string FileSha1(const std::string& Path);

}  // namespace qeva
