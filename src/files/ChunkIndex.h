#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "files/ChunkCutter.h"
#include "util/Errors.h"

// The chunk index of a file, as qeva-publish writes it beside the file and the
// launcher reads it back: a head (the cutting rule and the coarse chunks),
// whose SHA-256 the signed descriptor carries, then the fine tables, each
// authenticated by its coarse chunk's id. A launcher fetches the head, and
// only the fine tables of the coarse chunks it does not have. The layout is
// in docs/descriptor-format.md, section 8.
namespace qeva {

// An index that is not what its format, or its descriptor, says.
class EChunkIndex : public QevaError {
  public:
    using QevaError::QevaError;
    const char* ClassName() const override { return "EChunkIndex"; }
};

inline constexpr std::uint32_t kChunkIndexVersion = 1;
inline constexpr std::size_t kChunkIndexHeaderBytes = 52;
inline constexpr std::size_t kCoarseEntryBytes = 40;

// The whole index of a cut file.
std::string SerializeChunkIndex(const TChunkParams& Params, const TChunkList& List);
// How many of its first bytes are the head.
std::size_t ChunkIndexHeadBytes(const TChunkList& List);

struct TChunkIndexHead {
    TChunkParams Params;
    std::uint64_t Size = 0;
    std::vector<TCoarseChunk> Coarse;
    // Per coarse chunk: where it starts in the file, and where its fine table
    // starts in the index.
    std::vector<std::uint64_t> CoarseOffsets;
    std::vector<std::uint64_t> FineTableOffsets;
};

// Head: exactly the head's bytes. FileSize: the listed size of the file the
// index is for. Raises EChunkIndex.
TChunkIndexHead ParseChunkIndexHead(std::string_view Head, std::uint64_t FileSize);
// The fine table of Head.Coarse[Index], from exactly its bytes; raises
// EChunkIndex unless it is the one the coarse chunk names.
std::vector<TFineChunk> ParseFineTable(std::string_view Table, const TChunkIndexHead& Head,
                                       std::size_t Index);

}  // namespace qeva
