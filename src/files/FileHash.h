#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qeva {

class InputFile;

// Hashes files through one reusable read buffer; one object per thread.
class FileHasher {
  public:
    FileHasher();
    ~FileHasher();
    FileHasher(const FileHasher&) = delete;
    FileHasher& operator=(const FileHasher&) = delete;

    // SHA-1 of a file's whole contents as 40 lower-case hexadecimal digits. A
    // file that cannot be opened hashes as empty input, so it never matches a
    // listed digest; a read error after opening raises EInOutError.
    std::string Sha1(const std::string& Path);
    // The standard CRC-32 (as in ZIP and zlib) of the rest of an open file.
    std::uint32_t Crc32(InputFile& File);

  private:
    std::unique_ptr<unsigned char[]> buffer_;
};

// The same with a buffer of their own.
std::string FileSha1(const std::string& Path);

}  // namespace qeva
