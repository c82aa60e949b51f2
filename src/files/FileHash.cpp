#include "files/FileHash.h"

#include <zlib.h>

#include "util/FileIo.h"
#include "util/HashContext.h"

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
    InputFile file;
    file.Open(Path);
    return Sha1(file);
}

std::string FileHasher::Sha1(InputFile& File) {
    return Hex(File, THashKind::hkSha1);
}

std::string FileHasher::Hex(InputFile& File, THashKind Kind) {
    std::unique_ptr<HashContext>& digest = Digests_[static_cast<int>(Kind)];
    if (!digest) {
        digest = std::make_unique<HashContext>(Kind);
    } else {
        digest->Reset();
    }
    // Only a regular file on a disk has contents to hash: a device would
    // give endless or made-up bytes.
    const std::int64_t size = File.Size();
    if (size >= 0) {
        // Asking for one byte more than the rest shows the end in the same
        // read: a small file takes a single read. A file that grew is read
        // on to its new end.
        std::uint64_t left = static_cast<std::uint64_t>(size);
        for (;;) {
            CheckAbort();
            const std::size_t wanted = left == 0 || left >= kFileBlockSize
                                           ? kFileBlockSize
                                           : static_cast<std::size_t>(left) + 1;
            const std::size_t n = File.ReadSome(Buffer_.get(), wanted);
            digest->Update(Buffer_.get(), n);
            if (n == 0 || (n < wanted && n >= left)) {
                break;
            }
            left = n < left ? left - n : 0;
        }
    }
    return digest->FinalHex();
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
