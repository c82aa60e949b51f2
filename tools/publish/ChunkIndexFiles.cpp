#include "ChunkIndexFiles.h"

#include <limits>

#include "descriptor/OfflineRecord.h"
#include "files/ChunkIndex.h"
#include "util/FileIo.h"
#include "util/HashContext.h"

namespace qeva::publish {

namespace {

// Far beyond any file, and far from overflowing once multiplied.
constexpr std::int64_t kLargestThreshold = std::int64_t{1} << 62;

// Whether the plain file at Path holds exactly Bytes; read only when its
// size says it may.
bool HoldsAlready(const std::string& Path, std::string_view Bytes) {
    if (!IsPlainFile(Path) || FileSizeByName(Path) != static_cast<std::int64_t>(Bytes.size())) {
        return false;
    }
    InputFile file;
    if (!file.Open(Path)) {
        return false;
    }
    std::string block(kFileBlockSize, '\0');
    std::size_t at = 0;
    while (at < Bytes.size()) {
        const std::size_t got = file.Read(block.data(), block.size());
        if (got == 0 || Bytes.substr(at, got) != std::string_view(block.data(), got)) {
            return false;
        }
        at += got;
    }
    return file.Read(block.data(), 1) == 0;
}

}  // namespace

bool IsChunkIndexName(std::string_view Name) {
    return Name.ends_with(kChunkIndexSuffix);
}

std::optional<std::int64_t> ParseChunkThreshold(const std::string& Text) {
    if (Text == "off") {
        return std::nullopt;
    }
    std::string_view digits = Text;
    std::int64_t unit = 1;
    if (!digits.empty()) {
        switch (digits.back()) {
            case 'K':
            case 'k':
                unit = std::int64_t{1} << 10;
                break;
            case 'M':
            case 'm':
                unit = std::int64_t{1} << 20;
                break;
            case 'G':
            case 'g':
                unit = std::int64_t{1} << 30;
                break;
            default:
                break;
        }
        if (unit != 1) {
            digits.remove_suffix(1);
        }
    }
    const std::optional<std::int64_t> value = ParseDecimal(digits);
    if (!value || *value > kLargestThreshold / unit) {
        throw TRefusal("refused: --chunk-threshold " + Text +
                       " is not a size in bytes (digits, then optionally K, M or G) nor off");
    }
    return *value * unit;
}

void SetChunkIndex(TScannedFile& File, const TChunkParams& Params, const TChunkList& List) {
    File.ChunkIndex = SerializeChunkIndex(Params, List);
    File.ChunksHead = ChunkIndexHeadBytes(List);
    HashContext sha(THashKind::hkSha256);
    sha.Update(std::string_view(File.ChunkIndex).substr(0, File.ChunksHead));
    File.ChunksSha256 = sha.FinalHex();
    File.Chunks = File.Name + std::string(kChunkIndexSuffix);
}

void WriteChunkIndexes(std::vector<TScannedFile>& Files) {
    for (TScannedFile& file : Files) {
        if (file.Chunks.empty()) {
            continue;
        }
        const std::string path = file.Path + std::string(kChunkIndexSuffix);
        if (!HoldsAlready(path, file.ChunkIndex)) {
            WriteFileWhole(path, file.ChunkIndex);
        }
        std::string().swap(file.ChunkIndex);
    }
}

}  // namespace qeva::publish
