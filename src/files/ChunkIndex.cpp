/*
 * Writes and reads the binary index that describes how a file was cut. SerializeChunkIndex lays
 * out a fixed header, the coarse entries and then all fine entries in file order.
 * ParseChunkIndexHead checks the header and coarse entries and works out where each fine table
 * lies, and ParseFineTable uses that head to check one table at a time. Writer and parsers must
 * keep the same field order and widths, because nothing in the data marks the fields.
 */
#include "files/ChunkIndex.h"

#include <algorithm>
#include <cstring>

#include "util/HashContext.h"

namespace qeva {

namespace {

constexpr char kMagic[8] = {'Q', 'E', 'V', 'A', '-', 'C', 'D', 'C'};

// Low byte first, whatever the host's byte order: 16384 becomes 00 40 00 00.
void PutU32(std::string& Out, std::uint32_t Value) {
    for (int shift = 0; shift < 32; shift += 8) {
        Out.push_back(static_cast<char>((Value >> shift) & 0xFF));
    }
}

void PutU64(std::string& Out, std::uint64_t Value) {
    for (int shift = 0; shift < 64; shift += 8) {
        Out.push_back(static_cast<char>((Value >> shift) & 0xFF));
    }
}

// Reads little-endian numbers from a bounded text; the caller has checked
// the length.
class Reader {
  public:
    explicit Reader(std::string_view Bytes) : Bytes_(Bytes) {}
    // Does no bounds check of its own. Going through unsigned char matters where char is signed: a
    // byte of 0x80 would otherwise be sign-extended and set all the higher bits.
    std::uint64_t Take(int Width) {
        std::uint64_t value = 0;
        for (int i = 0; i < Width; ++i) {
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(Bytes_[At_ + i]))
                     << (8 * i);
        }
        At_ += static_cast<std::size_t>(Width);
        return value;
    }
    std::uint32_t U32() { return static_cast<std::uint32_t>(Take(4)); }
    std::uint64_t U64() { return Take(8); }
    void Digest(TChunkDigest& Out) {
        std::memcpy(Out.data(), Bytes_.data() + At_, Out.size());
        At_ += Out.size();
    }

  private:
    std::string_view Bytes_;
    std::size_t At_ = 0;
};

}  // namespace

std::size_t ChunkIndexHeadBytes(const TChunkList& List) {
    // Three coarse chunks give 52 + 3 * 40 = 172 bytes.
    return kChunkIndexHeaderBytes + kCoarseEntryBytes * List.Coarse.size();
}

std::string SerializeChunkIndex(const TChunkParams& Params, const TChunkList& List) {
    // The header's 52 bytes are 8 for the magic, 4 for the version, 24 for the six parameters, 8
    // for the file size and 4 for each of the two counts. A change here must also change
    // kChunkIndexHeaderBytes.
    std::string out(kMagic, sizeof kMagic);
    PutU32(out, kChunkIndexVersion);
    for (std::uint32_t value : {Params.FineMin, Params.FineBits, Params.FineMax, Params.CoarseMin,
                                Params.CoarseBits, Params.CoarseMax}) {
        PutU32(out, value);
    }
    PutU64(out, List.Size);
    PutU32(out, static_cast<std::uint32_t>(List.Coarse.size()));
    PutU32(out, static_cast<std::uint32_t>(List.Fine.size()));
    for (const TCoarseChunk& coarse : List.Coarse) {
        PutU32(out, coarse.Length);
        PutU32(out, coarse.FineCount);
        out.append(reinterpret_cast<const char*>(coarse.Id.data()), coarse.Id.size());
    }
    // Fine entries are written back to back, so each coarse chunk's slice holds the same bytes its
    // id was computed from.
    out.append(SerializeFineTable(List.Fine.data(), List.Fine.size()));
    return out;
}

TChunkIndexHead ParseChunkIndexHead(std::string_view Head, std::uint64_t FileSize) {
    if (Head.size() < kChunkIndexHeaderBytes ||
        std::memcmp(Head.data(), kMagic, sizeof kMagic) != 0) {
        throw EChunkIndex("The chunk index does not start as one.");
    }
    Reader reader(Head.substr(sizeof kMagic));
    // Checked before the other fields are read, since another version could lay them out
    // differently.
    if (reader.U32() != kChunkIndexVersion) {
        throw EChunkIndex("The chunk index is of a version this launcher does not know.");
    }
    TChunkIndexHead head;
    TChunkParams& params = head.Params;
    params.FineMin = reader.U32();
    params.FineBits = reader.U32();
    params.FineMax = reader.U32();
    params.CoarseMin = reader.U32();
    params.CoarseBits = reader.U32();
    params.CoarseMax = reader.U32();
    head.Size = reader.U64();
    const std::uint64_t coarseCount = reader.U32();
    const std::uint64_t fineCount = reader.U32();
    if (!params.Valid()) {
        throw EChunkIndex("The chunk index cuts by a rule outside the bounds this launcher keeps.");
    }
    if (head.Size != FileSize) {
        throw EChunkIndex("The chunk index is for a file of another size.");
    }
    // Comes before the resize, so a false count cannot reserve memory beyond what the received
    // bytes account for. The count is held in 64 bits, so the product cannot wrap.
    if (Head.size() != kChunkIndexHeaderBytes + kCoarseEntryBytes * coarseCount) {
        throw EChunkIndex("The chunk index's head is not as long as its coarse chunks need.");
    }
    head.Coarse.resize(coarseCount);
    std::uint64_t offset = 0;
    std::uint64_t fines = 0;
    const std::uint64_t tables = kChunkIndexHeaderBytes + kCoarseEntryBytes * coarseCount;
    for (TCoarseChunk& coarse : head.Coarse) {
        coarse.Length = reader.U32();
        coarse.FineCount = reader.U32();
        reader.Digest(coarse.Id);
        // A fine chunk holds at least one byte, so there cannot be more of them than bytes.
        // CoarseMin is not enforced, as the last chunk of a file may be shorter.
        if (coarse.Length == 0 || coarse.Length > params.CoarseMax || coarse.FineCount == 0 ||
            coarse.FineCount > coarse.Length) {
            throw EChunkIndex("The chunk index lists a coarse chunk out of its bounds.");
        }
        head.CoarseOffsets.push_back(offset);
        // With two coarse chunks of 3 and 2 fine chunks, the tables start at 52 + 80 = 132, the
        // first lies at 132 and the second at 132 + 3 * 36 = 240.
        head.FineTableOffsets.push_back(tables + kFineEntryBytes * fines);
        offset += coarse.Length;
        fines += coarse.FineCount;
    }
    // An empty file passes with no coarse chunks and both sums at zero.
    if (offset != FileSize || fines != fineCount) {
        throw EChunkIndex("The chunk index's chunks do not add up to the file.");
    }
    return head;
}

std::vector<TFineChunk> ParseFineTable(std::string_view Table, const TChunkIndexHead& Head,
                                       std::size_t Index) {
    // An Index past the end raises std::out_of_range, not EChunkIndex.
    const TCoarseChunk& coarse = Head.Coarse.at(Index);
    // Size and digest are checked before any entry is read, so the reader stays inside the table.
    if (Table.size() != kFineEntryBytes * coarse.FineCount ||
        ChunkDigestOf(Table.data(), Table.size()) != coarse.Id) {
        throw EChunkIndex("A fine table of the chunk index is not the one its head names.");
    }
    Reader reader(Table);
    std::vector<TFineChunk> fines(coarse.FineCount);
    std::uint64_t total = 0;
    for (TFineChunk& fine : fines) {
        fine.Length = reader.U32();
        reader.Digest(fine.Sha256);
        // A matching digest shows only that this is the named table, so the lengths still need
        // checking. Those below FineMin are accepted, because a coarse limit or the end of the
        // file can cut a fine chunk short.
        if (fine.Length == 0 || fine.Length > Head.Params.FineMax) {
            throw EChunkIndex("The chunk index lists a fine chunk out of its bounds.");
        }
        total += fine.Length;
    }
    // The fine chunks must cover the coarse chunk exactly, or positions summed from their lengths
    // would drift from the file.
    if (total != coarse.Length) {
        throw EChunkIndex("A fine table of the chunk index does not add up to its coarse chunk.");
    }
    return fines;
}

}  // namespace qeva
