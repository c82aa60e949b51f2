// A chunk index read from arbitrary bytes: whatever head and fine tables
// parse must add up to the file they claim. The same bytes are also cut by
// the default rule, whose chunks must cover them within their bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "files/ChunkCutter.h"
#include "files/ChunkIndex.h"

namespace {

// Aborts rather than throws, so the fuzzer sees a crash and no catch block below can swallow a
// failed check.
void Check(bool Condition) {
    if (!Condition) {
        std::abort();
    }
}

// Reads a little-endian number: the bytes 2C 01 00 00 give 300. The caller makes sure that Width
// bytes exist at At. The cast to unsigned char keeps bytes from 80 up from being sign-extended
// over the higher ones.
std::uint64_t Little(std::string_view Bytes, std::size_t At, int Width) {
    std::uint64_t value = 0;
    for (int i = 0; i < Width; ++i) {
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(Bytes[At + i])) << (8 * i);
    }
    return value;
}

void CheckCut(std::string_view Bytes) {
    const qeva::TChunkParams params = qeva::TChunkParams::Default();
    qeva::ChunkCutter cutter(params);
    cutter.Update(Bytes.data(), Bytes.size());
    const qeva::TChunkList list = cutter.Finish();
    std::uint64_t total = 0;
    std::size_t fine = 0;
    for (const qeva::TCoarseChunk& coarse : list.Coarse) {
        Check(coarse.Length > 0 && coarse.Length <= params.CoarseMax);
        std::uint64_t inside = 0;
        // The fine chunks form one flat list, and fine runs on across the coarse chunks: with
        // counts of 3 and 2, the first takes entries 0 to 2 and the second 3 and 4.
        for (std::uint32_t i = 0; i < coarse.FineCount; ++i, ++fine) {
            Check(fine < list.Fine.size());
            Check(list.Fine[fine].Length > 0 && list.Fine[fine].Length <= params.FineMax);
            inside += list.Fine[fine].Length;
        }
        Check(inside == coarse.Length);
        total += coarse.Length;
    }
    // No fine chunk may be left over, and the lengths must add up to the input; for empty input
    // both totals are 0.
    Check(fine == list.Fine.size() && total == Bytes.size() && list.Size == Bytes.size());
}

void CheckParse(std::string_view Bytes) {
    if (Bytes.size() < qeva::kChunkIndexHeaderBytes) {
        return;
    }
    // Size and count are taken from the header itself, so the parser is given the file size that
    // the bytes claim and a head cut to the claimed length.
    const std::uint64_t size = Little(Bytes, 36, 8);
    const std::uint64_t coarseCount = Little(Bytes, 44, 4);
    const std::uint64_t headBytes =
        qeva::kChunkIndexHeaderBytes + qeva::kCoarseEntryBytes * coarseCount;
    if (headBytes > Bytes.size()) {
        return;
    }
    qeva::TChunkIndexHead head;
    try {
        head = qeva::ParseChunkIndexHead(Bytes.substr(0, headBytes), size);
    } catch (const qeva::EChunkIndex&) {
        return;
    }
    Check(head.Coarse.size() == coarseCount && head.Params.Valid() && head.Size == size);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < head.Coarse.size(); ++i) {
        // Each offset is the sum of the lengths before it: lengths 100 and 50 give offsets 0 and
        // 100.
        Check(head.CoarseOffsets[i] == total);
        total += head.Coarse[i].Length;
        const std::uint64_t at = head.FineTableOffsets[i];
        const std::uint64_t length = qeva::kFineEntryBytes * head.Coarse[i].FineCount;
        // The input may end before this table; its coarse chunk still counts towards the total.
        if (at + length > Bytes.size()) {
            continue;
        }
        try {
            std::uint64_t inside = 0;
            for (const qeva::TFineChunk& chunk :
                 qeva::ParseFineTable(Bytes.substr(at, length), head, i)) {
                Check(chunk.Length > 0 && chunk.Length <= head.Params.FineMax);
                inside += chunk.Length;
            }
            Check(inside == head.Coarse[i].Length);
        } catch (const qeva::EChunkIndex&) {
        }
    }
    Check(total == size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const std::string_view bytes(reinterpret_cast<const char*>(Data), Size);
    CheckParse(bytes);
    CheckCut(bytes);
    return 0;
}
