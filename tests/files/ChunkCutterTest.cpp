/*
 * Checks the content-defined cutting of files into chunks and the index that lists them. Bytes fed
 * to a cutter come out as fine chunks grouped into coarse ones; the index stores a head followed
 * by the fine tables, each tied to the head by its coarse chunk's digest. The cutter is held to
 * the same cuts however its input is split, to its size limits, and to a slow, literal version of
 * the rule. Fixed figures for reproducible input pin the format.
 */
#include "files/ChunkCutter.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "files/ChunkIndex.h"
#include "support/TestSupport.h"

namespace qeva {
namespace {

// Feeds the bytes in steps of Piece, the last one shorter if need be. Piece must not be zero, or
// the loop would never advance. Empty input goes straight to Finish without any Update.
TChunkList Cut(const std::string& Bytes, std::size_t Piece,
               const TChunkParams& Params = TChunkParams::Default()) {
    ChunkCutter cutter(Params);
    for (std::size_t at = 0; at < Bytes.size(); at += Piece) {
        cutter.Update(Bytes.data() + at, std::min(Piece, Bytes.size() - at));
    }
    return cutter.Finish();
}

// A set drops order and repeats, so callers that need the same cuts also compare the number of
// chunks.
std::set<TChunkDigest> FineDigests(const TChunkList& List) {
    std::set<TChunkDigest> digests;
    for (const TFineChunk& fine : List.Fine) {
        digests.insert(fine.Sha256);
    }
    return digests;
}

// Adds up what an update would have to fetch: the lengths of the chunks whose digest is not known.
// A new chunk that occurs twice counts twice.
std::uint64_t BytesNotIn(const TChunkList& List, const std::set<TChunkDigest>& Known) {
    std::uint64_t missing = 0;
    for (const TFineChunk& fine : List.Fine) {
        missing += Known.contains(fine.Sha256) ? 0 : fine.Length;
    }
    return missing;
}

// A coarse chunk's id is the SHA-256 of its serialized fine table, not of its bytes, so checking
// the id checks every entry of the table. The buffer fits the longest digest; SHA-256 fills the
// first 32 bytes.
TChunkDigest TableId(const TFineChunk* First, std::size_t Count) {
    HashContext sha(THashKind::hkSha256);
    sha.Update(SerializeFineTable(First, Count));
    std::array<unsigned char, kMaxDigestBytes> digest{};
    sha.Final(digest);
    TChunkDigest id{};
    std::copy(digest.begin(), digest.begin() + 32, id.begin());
    return id;
}

TEST(ChunkCutter, TheCutsDoNotDependOnHowTheBytesArrive) {
    const std::string bytes = test::RandomBytes(3 * 1024 * 1024 + 17, 1);
    const TChunkList whole = Cut(bytes, bytes.size());
    // Single bytes make every chunk straddle calls, and 63 is one short of the 64 bytes the hash
    // looks back on, so the cutter has to carry its state from one Update to the next.
    for (std::size_t piece : {1u, 63u, 4096u, 1000003u}) {
        const TChunkList pieces = Cut(bytes, piece);
        ASSERT_EQ(pieces.Fine.size(), whole.Fine.size()) << piece;
        EXPECT_EQ(FineDigests(pieces), FineDigests(whole)) << piece;
        ASSERT_EQ(pieces.Coarse.size(), whole.Coarse.size()) << piece;
        for (std::size_t i = 0; i < whole.Coarse.size(); ++i) {
            EXPECT_EQ(pieces.Coarse[i].Id, whole.Coarse[i].Id) << piece;
        }
    }
}

TEST(ChunkCutter, ChunksStayWithinTheirBoundsAndCoverTheFile) {
    const TChunkParams params = TChunkParams::Default();
    // Random bytes cut by the hash, zeros only by the limits.
    for (const std::string& bytes :
         {test::RandomBytes(5 * 1024 * 1024, 2), std::string(5 * 1024 * 1024 + 5, '\0')}) {
        const TChunkList list = Cut(bytes, 65536);
        EXPECT_EQ(list.Size, bytes.size());
        std::uint64_t total = 0;
        std::size_t fine = 0;
        for (std::size_t c = 0; c < list.Coarse.size(); ++c) {
            const TCoarseChunk& coarse = list.Coarse[c];
            EXPECT_LE(coarse.Length, params.CoarseMax);
            // Only the last coarse chunk may fall short of the minimum, because the end of the
            // file cuts wherever it comes.
            if (c + 1 < list.Coarse.size()) {
                EXPECT_GE(coarse.Length, params.CoarseMin);
            }
            std::uint64_t inside = 0;
            for (std::uint32_t f = 0; f < coarse.FineCount; ++f, ++fine) {
                EXPECT_LE(list.Fine[fine].Length, params.FineMax);
                // FineMin is not demanded here: a coarse cut at CoarseMax ends the fine chunk too,
                // however short that is by then.
                EXPECT_GT(list.Fine[fine].Length, 0u);
                inside += list.Fine[fine].Length;
            }
            EXPECT_EQ(inside, coarse.Length);
            // The fine chunks form one flat list in which each coarse chunk owns the next
            // FineCount entries. The inner loop has already moved past them, so stepping back by
            // FineCount gives the first.
            EXPECT_EQ(coarse.Id, TableId(&list.Fine[fine - coarse.FineCount], coarse.FineCount));
            total += coarse.Length;
        }
        EXPECT_EQ(fine, list.Fine.size());
        EXPECT_EQ(total, bytes.size());
    }
    EXPECT_TRUE(Cut(std::string(), 1).Coarse.empty());
}

// What the update saves rests on this: bytes inserted near the start, or
// changed here and there, leave every chunk but the few around them as
// they were, shifted.
TEST(ChunkCutter, AnEditMovesOnlyTheChunksAroundIt) {
    const std::string old = test::RandomBytes(8 * 1024 * 1024, 3);
    const std::set<TChunkDigest> known = FineDigests(Cut(old, 1 << 20));
    std::string inserted = old;
    inserted.insert(1000, test::RandomBytes(777, 4));
    std::string scattered = old;
    // This makes six edits, at 100000, 1600000 and so on up to 7600000, which is why the limit
    // below is six times that for one edit.
    for (std::size_t at = 100000; at < scattered.size(); at += 1500000) {
        scattered[at] = static_cast<char>(scattered[at] ^ 0x5A);
    }
    // With blocks of a fixed size, everything after the 777 inserted bytes would differ. Cuts
    // chosen by content fall back into step soon after the insertion.
    EXPECT_LT(BytesNotIn(Cut(inserted, 1 << 20), known), 80u * 1024);
    EXPECT_LT(BytesNotIn(Cut(scattered, 1 << 20), known), 6u * 80 * 1024);
}

TEST(ChunkIndex, ReadsBackWhatWasWrittenAndRefusesWhatDiffers) {
    const std::string bytes = test::RandomBytes(2 * 1024 * 1024 + 3, 5);
    const TChunkParams params = TChunkParams::Default();
    const TChunkList list = Cut(bytes, 4096);
    const std::string index = SerializeChunkIndex(params, list);
    const std::size_t headBytes = ChunkIndexHeadBytes(list);
    const std::string_view head(index.data(), headBytes);

    const TChunkIndexHead parsed = ParseChunkIndexHead(head, bytes.size());
    EXPECT_EQ(parsed.Params, params);
    ASSERT_EQ(parsed.Coarse.size(), list.Coarse.size());
    std::size_t fine = 0;
    for (std::size_t c = 0; c < parsed.Coarse.size(); ++c) {
        // The table offsets count from the start of the whole index, not from the end of the head.
        const std::string_view table(index.data() + parsed.FineTableOffsets[c],
                                     kFineEntryBytes * parsed.Coarse[c].FineCount);
        const std::vector<TFineChunk> fines = ParseFineTable(table, parsed, c);
        for (const TFineChunk& chunk : fines) {
            EXPECT_EQ(chunk.Sha256, list.Fine[fine++].Sha256);
        }
    }
    // The last table must end exactly where the index does, with no bytes left over.
    EXPECT_EQ(parsed.FineTableOffsets.back() + kFineEntryBytes * parsed.Coarse.back().FineCount,
              index.size());

    EXPECT_THROW(ParseChunkIndexHead(head, bytes.size() + 1), EChunkIndex);
    EXPECT_THROW(ParseChunkIndexHead(head.substr(0, headBytes - 1), bytes.size()), EChunkIndex);
    std::string wrongVersion(head);
    wrongVersion[8] = 2;
    EXPECT_THROW(ParseChunkIndexHead(wrongVersion, bytes.size()), EChunkIndex);
    std::string unbounded(head);
    unbounded[12] = 1;  // FineMin of 1 byte
    unbounded[13] = 0;
    EXPECT_THROW(ParseChunkIndexHead(unbounded, bytes.size()), EChunkIndex);
    std::string table =
        index.substr(parsed.FineTableOffsets[0], kFineEntryBytes * parsed.Coarse[0].FineCount);
    table[5] = static_cast<char>(table[5] ^ 1);
    // Whichever field the flipped bit hits, the table no longer hashes to the coarse chunk's id as
    // TableId computes it.
    EXPECT_THROW(ParseFineTable(table, parsed, 0), EChunkIndex);
}

}  // namespace
}  // namespace qeva

namespace qeva {
namespace {

// Bytes anyone can make again: block k is the SHA-256 of k as 8 bytes,
// little-endian.
std::string CounterBytes(std::size_t Size) {
    std::string bytes;
    HashContext sha(THashKind::hkSha256);
    // The shifts fix the byte order whatever the host's own is: k = 258 gives the bytes 2, 1 and
    // six zeros. Whole blocks of 32 bytes are appended and the excess is cut off at the end, so a
    // Size of 40 takes two blocks.
    for (std::uint64_t k = 0; bytes.size() < Size; ++k) {
        unsigned char counter[8];
        for (int i = 0; i < 8; ++i) {
            counter[i] = static_cast<unsigned char>((k >> (8 * i)) & 0xFF);
        }
        sha.Reset();
        sha.Update(counter, sizeof counter);
        std::array<unsigned char, kMaxDigestBytes> digest{};
        sha.Final(digest);
        bytes.append(reinterpret_cast<const char*>(digest.data()), 32);
    }
    bytes.resize(Size);
    return bytes;
}

// The rule as the format's documentation states it, one position at a time
// with the hash computed afresh from the 64 bytes before it: the cutter's
// shortcuts must give exactly these cuts.
std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> CutByTheRule(
    const std::string& Bytes, const TChunkParams& P) {
    const auto& gear = GearTable();
    std::vector<std::uint32_t> fine;
    std::vector<std::uint32_t> coarse;
    std::size_t fineStart = 0;
    std::size_t coarseStart = 0;
    // Holds for about one hash in 2^Bits, such as one in 64 for 6 bits. Bits must lie between 1
    // and 64, since shifting a 64-bit value by 64 is undefined.
    const auto topZero = [](std::uint64_t H, std::uint32_t Bits) {
        return (H >> (64 - Bits)) == 0;
    };
    // p counts the bytes before a possible cut, so it runs up to and including the size, and l and
    // c are the lengths the chunks would have if cut here. Empty input yields no chunks.
    for (std::size_t p = 1; p <= Bytes.size(); ++p) {
        const std::size_t l = p - fineStart;
        const std::size_t c = p - coarseStart;
        // Below FineMin the hash stays 0, which topZero would accept, so both hash conditions
        // further down must test the minimum again.
        std::uint64_t h = 0;
        if (l >= P.FineMin) {
            // Gives the byte k places back the weight 2^k, as a hash that doubles and adds one
            // table value per byte would; after 64 doublings a byte has left the 64-bit sum.
            // FineMin must be at least 64, or the index could run below the start of the input.
            for (std::size_t k = 0; k < 64; ++k) {
                h += gear[static_cast<std::uint8_t>(Bytes[p - 1 - k])] << k;
            }
        }
        bool cutFine = false;
        bool cutCoarse = false;
        // The coarse limit must come first. In a run of zeros with the small parameters, the
        // eighth fine limit, 8 * 1024, falls on CoarseMax, 8192; testing the fine limit first
        // would miss the equality and let the coarse chunk grow on. The coarse hash test likewise
        // precedes the fine one, because a hash with 9 leading zero bits also has 6.
        if (c == P.CoarseMax) {
            cutCoarse = true;
        } else if (l == P.FineMax) {
            cutFine = true;
        } else if (l >= P.FineMin && c >= P.CoarseMin && topZero(h, P.CoarseBits)) {
            cutCoarse = true;
        } else if (l >= P.FineMin && topZero(h, P.FineBits)) {
            cutFine = true;
        }
        if (p == Bytes.size()) {
            cutCoarse = true;
        }
        // A coarse cut always ends the fine chunk as well, so no fine chunk spans two coarse ones.
        if (cutFine || cutCoarse) {
            fine.push_back(static_cast<std::uint32_t>(l));
            fineStart = p;
        }
        if (cutCoarse) {
            coarse.push_back(static_cast<std::uint32_t>(c));
            coarseStart = p;
        }
    }
    return {fine, coarse};
}

TEST(ChunkCutter, CutsExactlyWhereTheWrittenRuleSays) {
    TChunkParams small;
    small.FineMin = 256;
    small.FineBits = 6;
    small.FineMax = 1024;
    small.CoarseMin = 2048;
    small.CoarseBits = 9;
    small.CoarseMax = 8192;
    ASSERT_TRUE(small.Valid());
    // Random bytes cut by the hash; a run of zeros only by the limits.
    std::string bytes =
        test::RandomBytes(150000, 7) + std::string(30000, '\0') + test::RandomBytes(20000, 8);
    for (const TChunkParams& params : {small, TChunkParams::Default()}) {
        // The literal rule sums 64 table values at nearly every position, so the input for the
        // default parameters is kept to about 1 MiB.
        const std::string input = params == small ? bytes : test::RandomBytes(1024 * 1024 + 5, 9);
        const auto [fine, coarse] = CutByTheRule(input, params);
        // Pieces of 4093 bytes match none of the limits, so cuts fall at changing places within a
        // piece.
        const TChunkList list = Cut(input, 4093, params);
        std::vector<std::uint32_t> gotFine;
        std::vector<std::uint32_t> gotCoarse;
        for (const TFineChunk& chunk : list.Fine) {
            gotFine.push_back(chunk.Length);
        }
        for (const TCoarseChunk& chunk : list.Coarse) {
            gotCoarse.push_back(chunk.Length);
        }
        EXPECT_EQ(gotFine, fine);
        EXPECT_EQ(gotCoarse, coarse);
        // Keeps the comparison from passing on an input that was hardly cut at all.
        EXPECT_GT(coarse.size(), 3u);
    }
}

// The figures the format's documentation gives for anyone to check an
// implementation of their own against.
TEST(ChunkIndex, TheDocumentedExampleComesOut) {
    EXPECT_EQ(GearTable()[0x00], 0x6e340b9cffb37a98u);
    EXPECT_EQ(GearTable()[0xff], 0xa8100ae6aa1940d0u);
    const std::string bytes = CounterBytes(4 * 1024 * 1024);
    ChunkCutter cutter(TChunkParams::Default());
    cutter.Update(bytes.data(), bytes.size());
    const TChunkList list = cutter.Finish();
    const std::string index = SerializeChunkIndex(TChunkParams::Default(), list);
    EXPECT_EQ(list.Fine.size(), 1373u);
    EXPECT_EQ(list.Coarse.size(), 26u);
    EXPECT_EQ(ChunkIndexHeadBytes(list), 1092u);
    // The sizes fit together: 50520 less the head's 1092 leaves 49428 bytes, which is 36 for each
    // of the 1373 fine entries.
    EXPECT_EQ(index.size(), 50520u);
    HashContext sha(THashKind::hkSha256);
    sha.Update(index);
    // Covers every byte of the index, so a change to the cutting rule, the default parameters or
    // the layout that alters this example shows here even if the counts stay the same.
    EXPECT_EQ(sha.FinalHex(), "b00a3c91090610c0aec8debd71d4eccf42d6d0ffd11067623b04d247fcec61ae");
}

}  // namespace
}  // namespace qeva
