#include "files/FileHash.h"

#include <memory>

#include "files/FileIo.h"
#include "util/Sha1.h"

namespace qeva {

std::string FileSha1(const std::string& Path) {
    Sha1 digest;
    InputFile file;
    if (file.Open(Path)) {
        auto buffer = std::make_unique_for_overwrite<char[]>(kFileBlockSize);
        while (std::size_t n = file.Read(buffer.get(), kFileBlockSize)) {
            digest.Update(buffer.get(), n);
        }
    }
    return digest.FinalHex();
}

}  // namespace qeva
