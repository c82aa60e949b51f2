/*
 * Splits a byte stream into fine and coarse chunks in a single pass. Update rolls a gear hash over
 * the bytes and keeps its state between calls, so the way the input is divided into pieces moves
 * no cut. A cut found there goes to CutFine, which closes the fine chunk and calls CutCoarse when
 * the coarse chunk ends at the same place. Finish closes what is still open and moves the list
 * out, so it comes last and once. CutFile runs that sequence over a file.
 */
#include "files/ChunkCutter.h"

#include <algorithm>
#include <vector>

#include "util/FileIo.h"

namespace qeva {

namespace {

// The gear hash after a position depends on the 64 bytes before it only:
// each byte's value is shifted one bit further per byte that follows.
constexpr std::uint32_t kGearWindow = 64;

std::array<std::uint64_t, 256> MakeGearTable() {
    std::array<std::uint64_t, 256> table{};
    HashContext sha(THashKind::hkSha256);
    for (unsigned value = 0; value < 256; ++value) {
        sha.Reset();
        const auto byte = static_cast<unsigned char>(value);
        sha.Update(&byte, 1);
        std::array<unsigned char, kMaxDigestBytes> digest{};
        sha.Final(digest);
        std::uint64_t gear = 0;
        for (int i = 0; i < 8; ++i) {
            // Shifting the digest bytes in makes the value independent of the host's byte order: a
            // digest that starts 01 02 gives a value whose top bytes are 01 02.
            gear = (gear << 8) | digest[static_cast<std::size_t>(i)];
        }
        table[value] = gear;
    }
    return table;
}

// The bits a cut looks at: the top ones, which depend on all 64 bytes.
std::uint64_t TopBitsMask(std::uint32_t Bits) {
    // Zero bits needs its own case because shifting a 64-bit value by 64 is undefined. With 11
    // bits the shift is 53, which leaves the top 11 bits set.
    return Bits == 0 ? 0 : ~std::uint64_t{0} << (64 - Bits);
}

}  // namespace

TChunkParams TChunkParams::Default() {
    TChunkParams params;
    params.FineMin = 1024;
    params.FineBits = 11;
    params.FineMax = 16 * 1024;
    params.CoarseMin = 64 * 1024;
    params.CoarseBits = 16;
    params.CoarseMax = 2 * 1024 * 1024;
    return params;
}

// The cutter's arithmetic leans on these bounds. FineMin of at least 256 keeps FineMin minus the
// 64-byte window from wrapping below zero, CoarseBits up to 40 keeps the mask shift in range, and
// the maxima let chunk lengths fit in 32 bits. FineBits must not exceed CoarseBits, so that a hash
// passing the coarse test passes the fine one too. Default-constructed parameters, all zero, fail.
bool TChunkParams::Valid() const {
    constexpr std::uint32_t kLargestFine = 1024 * 1024;
    constexpr std::uint32_t kLargestCoarse = 64 * 1024 * 1024;
    return FineMin >= 256 && FineMin < FineMax && FineMax <= kLargestFine && FineBits >= 1 &&
           FineBits <= CoarseBits && CoarseBits <= 40 && CoarseMin >= FineMin &&
           CoarseMin <= CoarseMax && CoarseMax >= FineMax && CoarseMax <= kLargestCoarse;
}

const std::array<std::uint64_t, 256>& GearTable() {
    // Built on the first call and kept until the program ends, so the reference each ChunkCutter
    // holds stays valid.
    static const std::array<std::uint64_t, 256> table = MakeGearTable();
    return table;
}

TChunkDigest ChunkDigestOf(const void* Data, std::size_t Size) {
    HashContext sha(THashKind::hkSha256);
    sha.Update(Data, Size);
    std::array<unsigned char, kMaxDigestBytes> digest{};
    sha.Final(digest);
    TChunkDigest out{};
    std::copy(digest.begin(), digest.begin() + out.size(), out.begin());
    return out;
}

void AppendFineEntry(std::string& Out, const TFineChunk& Chunk) {
    for (int shift = 0; shift < 32; shift += 8) {
        // Low byte first: a length of 1024 is written as 00 04 00 00.
        Out.push_back(static_cast<char>((Chunk.Length >> shift) & 0xFF));
    }
    Out.append(reinterpret_cast<const char*>(Chunk.Sha256.data()), Chunk.Sha256.size());
}

std::string SerializeFineTable(const TFineChunk* First, std::size_t Count) {
    std::string table;
    table.reserve(Count * kFineEntryBytes);
    for (std::size_t i = 0; i < Count; ++i) {
        AppendFineEntry(table, First[i]);
    }
    return table;
}

ChunkCutter::ChunkCutter(const TChunkParams& Params)
    : Params_(Params), Gear_(GearTable()), FineHash_(THashKind::hkSha256) {}

// Each round either skips bytes that cannot end a chunk or hashes up to the next cut or limit. The
// SHA-256 is fed in whole runs, with hashedFrom marking the first byte of this piece not yet given
// to it.
void ChunkCutter::Update(const void* Data, std::size_t Size) {
    const auto* bytes = static_cast<const std::uint8_t*>(Data);
    const std::uint64_t* gear = Gear_.data();
    std::size_t at = 0;
    std::size_t hashedFrom = 0;
    const std::uint64_t fineMin = Params_.FineMin;
    const std::uint64_t fineMax = Params_.FineMax;
    const std::uint64_t coarseMin = Params_.CoarseMin;
    const std::uint64_t coarseMax = Params_.CoarseMax;
    const std::uint64_t fineMask = TopBitsMask(Params_.FineBits);
    const std::uint64_t coarseMask = TopBitsMask(Params_.CoarseBits);
    while (at < Size) {
        const std::uint64_t fineLength = Position_ - FineStart_;
        const std::uint64_t coarseLength = Position_ - CoarseStart_;
        const std::uint64_t left = Size - at;
        // Before the last 64 bytes of the shortest chunk no hash can cut:
        // only the coarse limit can, so those bytes are passed over.
        if (fineLength + kGearWindow < fineMin) {
            // With FineMin 1024, a new chunk skips 960 bytes, unless the coarse limit or the end
            // of this piece comes first.
            const std::uint64_t skip =
                std::min({fineMin - kGearWindow - fineLength, coarseMax - coarseLength, left});
            Advance(at, skip);
            Gear64_ = 0;
            if (Position_ - CoarseStart_ == coarseMax) {
                // The digest must receive the bytes up to the cut before CutFine finalizes it.
                // This cut can leave a fine chunk shorter than FineMin.
                FineHash_.Update(bytes + hashedFrom, at - hashedFrom);
                hashedFrom = at;
                CutFine(true);
            }
            continue;
        }
        // The hash fills up to the shortest chunk without a look at it, then
        // every byte is a candidate until a limit.
        const std::uint64_t limit =
            std::min({fineMax - fineLength, coarseMax - coarseLength, left});
        // Continuing that example, 63 bytes are hashed untested from length 960, and the first
        // test comes at length 1024, when the hash covers a full 64-byte window.
        const std::uint64_t unchecked =
            std::min(fineLength < fineMin ? fineMin - 1 - fineLength : 0, limit);
        std::uint64_t hash = Gear64_;
        std::uint64_t step = 0;
        for (; step < unchecked; ++step) {
            hash = (hash << 1) + gear[bytes[at + step]];
        }
        bool found = false;
        for (; step < limit; ++step) {
            hash = (hash << 1) + gear[bytes[at + step]];
            if ((hash & fineMask) == 0) {
                // The byte just hashed belongs to the chunk it ends, so the cut falls after it.
                ++step;
                found = true;
                break;
            }
        }
        Gear64_ = hash;
        Advance(at, step);
        const std::uint64_t length = Position_ - FineStart_;
        const std::uint64_t coarse = Position_ - CoarseStart_;
        // The limits are looked at before the hash. A fine chunk that reaches FineMax is cut
        // without the coarse hash test, even if its last byte matched.
        bool cutCoarse = coarse == coarseMax;
        bool cutFine = cutCoarse || length == fineMax;
        if (!cutFine && found) {
            // A coarse cut by hash can only fall on a fine cut by hash, which keeps coarse chunks
            // made of whole fine chunks. With 11 and 16 bits, about one matching fine hash in 32
            // passes the coarse test as well.
            cutCoarse = coarse >= coarseMin && (hash & coarseMask) == 0;
            cutFine = true;
        }
        if (cutFine) {
            FineHash_.Update(bytes + hashedFrom, at - hashedFrom);
            hashedFrom = at;
            CutFine(cutCoarse);
        }
    }
    // The open chunk's remaining bytes go into the digest now, because the caller may reuse the
    // buffer before the next call.
    FineHash_.Update(bytes + hashedFrom, Size - hashedFrom);
}

void ChunkCutter::Advance(std::size_t& At, std::uint64_t Bytes) {
    At += static_cast<std::size_t>(Bytes);
    Position_ += Bytes;
}

// Expects FineHash_ to hold exactly the bytes from FineStart_ to Position_. The fine chunk is
// appended before CutCoarse runs, since CutCoarse counts and hashes the list as it stands.
void ChunkCutter::CutFine(bool Coarse) {
    TFineChunk& fine = List_.Fine.emplace_back();
    fine.Length = static_cast<std::uint32_t>(Position_ - FineStart_);
    std::array<unsigned char, kMaxDigestBytes> digest{};
    FineHash_.Final(digest);
    FineHash_.Reset();
    std::copy(digest.begin(), digest.end(), fine.Sha256.begin());
    FineStart_ = Position_;
    Gear64_ = 0;
    if (Coarse) {
        CutCoarse();
    }
}

// Needs at least one fine chunk added since the last coarse cut. The id covers their serialized
// table, not the file bytes directly.
void ChunkCutter::CutCoarse() {
    TCoarseChunk& coarse = List_.Coarse.emplace_back();
    coarse.Length = static_cast<std::uint32_t>(Position_ - CoarseStart_);
    coarse.FineCount = static_cast<std::uint32_t>(List_.Fine.size() - CoarseFirstFine_);
    const std::string table = SerializeFineTable(&List_.Fine[CoarseFirstFine_], coarse.FineCount);
    coarse.Id = ChunkDigestOf(table.data(), table.size());
    CoarseStart_ = Position_;
    CoarseFirstFine_ = List_.Fine.size();
}

// The last chunks may be shorter than the minima. With no input neither branch runs, and the
// result has size 0 and no chunks.
TChunkList ChunkCutter::Finish() {
    // The end cuts both levels; a fine cut just before it leaves only the
    // coarse chunk to close.
    if (Position_ > FineStart_) {
        CutFine(true);
    } else if (Position_ > CoarseStart_) {
        CutCoarse();
    }
    List_.Size = Position_;
    return std::move(List_);
}

TChunkList CutFile(const std::string& Path, const TChunkParams& Params,
                   const std::function<bool()>& Aborted) {
    InputFile file;
    // A link is not followed: what it leads to is no file of the destination.
    if (file.OpenPlain(Path) != PlainOpen::Opened) {
        throw EInOutError("Cannot open " + Path + " to cut it into chunks.");
    }
    ChunkCutter cutter(Params);
    std::vector<char> block(kFileBlockSize * 4);
    for (;;) {
        // Asked before every read, the first included; stopping throws away the chunks cut so far.
        if (Aborted && Aborted()) {
            throw EAborted("Cutting " + Path + " was stopped.");
        }
        const std::size_t got = file.Read(block.data(), block.size());
        if (got == 0) {
            break;
        }
        cutter.Update(block.data(), got);
    }
    return cutter.Finish();
}

}  // namespace qeva
