#include "files/FileHash.h"

#include <zlib.h>

#include "util/FileIo.h"
#include "util/Sha1.h"

namespace qeva {

FileHasher::FileHasher()
    : Buffer_(std::make_unique_for_overwrite<unsigned char[]>(kFileBlockSize)) {}

FileHasher::~FileHasher() = default;

void FileHasher::CheckAbort() const {
    if (AbortCheck_ && AbortCheck_()) {
        throw EAborted("Hashing stopped.");
    }
}

std::string FileHasher::Sha1(const std::string& Path) {
    qeva::Sha1 digest;
    InputFile file;
    if (file.Open(Path)) {
        for (;;) {
            CheckAbort();
            std::size_t n = file.Read(Buffer_.get(), kFileBlockSize);
            digest.Update(Buffer_.get(), n);
            // A short read is the end of the file: no further call needed.
            if (n < kFileBlockSize) {
                break;
            }
        }
    }
    return digest.FinalHex();
}

std::uint32_t FileHasher::Crc32(InputFile& File) {
    uLong crc = crc32(0L, Z_NULL, 0);
    for (;;) {
        CheckAbort();
        std::size_t n = File.Read(Buffer_.get(), kFileBlockSize);
        crc = crc32(crc, Buffer_.get(), static_cast<uInt>(n));
        if (n < kFileBlockSize) {
            break;
        }
    }
    return static_cast<std::uint32_t>(crc);
}

std::optional<std::uint32_t> FileHasher::SmallFileCrc32(InputFile& File, std::size_t Size) {
    // Asking for one byte more shows a longer file without a size query.
    std::size_t n = File.ReadSome(Buffer_.get(), Size + 1);
    if (n != Size) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), Buffer_.get(), static_cast<uInt>(n)));
}

std::string FileSha1(const std::string& Path) {
    return FileHasher().Sha1(Path);
}

}  // namespace qeva
