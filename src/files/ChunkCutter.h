#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/HashContext.h"

// Content-defined chunks: a file is cut where the bytes themselves say so, so
// that an insertion moves only the cuts next to it and every chunk after it
// is found again, shifted. Two levels in one pass: coarse chunks, each cut
// further into fine ones, so that an update first compares a short list of
// coarse chunks and looks at fine ones only inside the coarse chunks that
// differ. The publisher's tool and the launcher cut with this one code; the
// rule is written down byte for byte in docs/descriptor-format.md.
namespace qeva {

using TChunkDigest = std::array<std::uint8_t, 32>;

// Where the cuts fall. A cut after a position is made when the gear hash of
// the 64 bytes before it has its top Bits bits zero, the chunk is at least
// Min bytes long, and it is cut at Max whatever the hash says.
struct TChunkParams {
    std::uint32_t FineMin = 0;
    std::uint32_t FineBits = 0;
    std::uint32_t FineMax = 0;
    std::uint32_t CoarseMin = 0;
    std::uint32_t CoarseBits = 0;
    std::uint32_t CoarseMax = 0;

    // What qeva-publish writes unless told otherwise (chosen by measurement,
    // see bench/files/BenchChunks.cpp).
    static TChunkParams Default();
    // Whether a launcher cuts with these: bounded, so that an index from
    // outside cannot make it cut a file into a billion chunks or hold a
    // chunk of gigabytes in memory.
    bool Valid() const;
    bool operator==(const TChunkParams&) const = default;
};

struct TFineChunk {
    std::uint32_t Length = 0;
    TChunkDigest Sha256{};
};

struct TCoarseChunk {
    std::uint32_t Length = 0;
    std::uint32_t FineCount = 0;
    // The SHA-256 of the coarse chunk's fine table (see SerializeFineTable):
    // the same bytes give the same fine chunks, so it names the bytes too,
    // and it authenticates the fine table fetched later.
    TChunkDigest Id{};
};

// A file cut into chunks: the coarse chunks in file order, and all fine
// chunks in file order (the first Coarse[0].FineCount belong to the first
// coarse chunk, and so on).
struct TChunkList {
    std::uint64_t Size = 0;
    std::vector<TCoarseChunk> Coarse;
    std::vector<TFineChunk> Fine;
};

// The SHA-256 of bytes, as chunks and fine tables are named.
TChunkDigest ChunkDigestOf(const void* Data, std::size_t Size);

// The bytes of one fine table entry: the length as 4 bytes little-endian,
// then the 32 bytes of the digest.
inline constexpr std::size_t kFineEntryBytes = 36;
void AppendFineEntry(std::string& Out, const TFineChunk& Chunk);
// The fine table of consecutive fine chunks.
std::string SerializeFineTable(const TFineChunk* First, std::size_t Count);

// The 64-bit gear values, one per byte value: the first 8 bytes, read
// big-endian, of the SHA-256 of that single byte.
const std::array<std::uint64_t, 256>& GearTable();

// Cuts bytes that arrive in pieces; Finish cuts the last chunk.
class ChunkCutter {
  public:
    explicit ChunkCutter(const TChunkParams& Params);
    ChunkCutter(const ChunkCutter&) = delete;
    ChunkCutter& operator=(const ChunkCutter&) = delete;

    void Update(const void* Data, std::size_t Size);
    TChunkList Finish();

  private:
    void Advance(std::size_t& At, std::uint64_t Bytes);
    void CutFine(bool Coarse);
    void CutCoarse();

    const TChunkParams Params_;
    const std::array<std::uint64_t, 256>& Gear_;
    HashContext FineHash_;
    TChunkList List_;
    std::uint64_t Position_ = 0;
    std::uint64_t FineStart_ = 0;
    std::uint64_t CoarseStart_ = 0;
    std::size_t CoarseFirstFine_ = 0;
    std::uint64_t Gear64_ = 0;
};

// Cuts the file at Path. Raises EInOutError, and EAborted when Aborted says
// so (checked between blocks); Aborted may be empty.
TChunkList CutFile(const std::string& Path, const TChunkParams& Params,
                   const std::function<bool()>& Aborted = {});

}  // namespace qeva
