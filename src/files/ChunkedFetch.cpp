/*
 * Rebuilds one listed file from chunks already on the disk and byte ranges asked of the server.
 * Run calls PutTogether, which fetches and checks the index head, lets Plan sort chunks into
 * copies and missing ones, and writes both into an assembly file that takes the staged name once
 * its digest matches. Run's thread does the planning, copying and waiting; the pool's callbacks
 * deliver bytes and post each transfer's end to Arrived_ under Mutex_. Those callbacks hold
 * pointers to parts, so a list of parts must not grow or move once its first part is started.
 */
#include "files/ChunkedFetch.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <utility>

#include "descriptor/Descriptor.h"
#include "files/FileHash.h"
#include "files/LocalChunks.h"
#include "files/PartialFile.h"
#include "util/HashContext.h"
#include "util/HttpClient.h"
#include "util/SecureRandom.h"
#include "util/Text.h"

namespace qeva {

namespace {

using Clock = std::chrono::steady_clock;

// One range asked for is at most this long, so that a long run of missing
// chunks still travels over several connections.
constexpr std::uint64_t kLongestPart = 4 * 1024 * 1024;

// A fine chunk of the new file and where it goes.
struct TPlaced {
    std::uint64_t Offset;
    TFineChunk Chunk;
};

}  // namespace

// Below 1 MiB the count is rounded to whole KiB: 1536 gives (1536 + 512) / 1024 = 2 KiB, and
// 1048575 still prints as 1024 KiB. Larger counts are divided down to one decimal, and whatever is
// too large for TiB stays in TiB.
std::string ByteCountText(std::uint64_t Bytes) {
    if (Bytes < 1024) {
        return std::to_string(Bytes) + " bytes";
    }
    if (Bytes < 1024 * 1024) {
        return std::to_string((Bytes + 512) / 1024) + " KiB";
    }
    const char* const units[] = {"MiB", "GiB", "TiB"};
    double value = static_cast<double>(Bytes) / (1024.0 * 1024.0);
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string ReuseSummary(std::uint64_t Reused, std::uint64_t Fetched, std::uint64_t Total) {
    // An empty file counts as wholly reused. The cast cuts the fraction: 9896 of 10000 bytes give
    // 989.6, so 989, shown as 98.9%. Long double keeps Reused * 1000 from wrapping.
    const std::uint64_t tenths =
        Total == 0 ? 1000
                   : static_cast<std::uint64_t>(static_cast<long double>(Reused) * 1000 /
                                                static_cast<long double>(Total));
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "% reused, " +
           ByteCountText(Fetched) + " fetched";
}

// A chunk copied from the disk.
struct ChunkedFetch::TCopy {
    std::uint64_t Offset;
    // Points to Own_ or to the map Shared_ holds, so both must stay in place until the copies are
    // made.
    const TChunkMap* Map;
    TChunkPlace Place;
};

// One range of the index or of the file on its way.
struct ChunkedFetch::TPart {
    std::string Url;
    // Both ends are inclusive: the first 1500 bytes are 0 to 1499.
    std::uint64_t First = 0;
    std::uint64_t Last = 0;
    // Index ranges are kept in memory; file ranges go into the assembly.
    bool ToMemory = false;
    std::string Bytes;
    // Counts the current try alone, and is the write position relative to First.
    std::uint64_t Received = 0;
    // The fine chunks a file range carries, or the coarse chunks whose fine
    // tables an index range carries.
    std::vector<TPlaced> Chunks;
    std::vector<std::size_t> Tables;
    std::size_t Retries = 0;
    std::size_t WrongBytes = 0;
    // A part with none of InFlight, Done and RetryAt set is waiting to be started. These three
    // change on Run's thread, not in the pool's callbacks.
    bool InFlight = false;
    bool Done = false;
    std::optional<HttpPool::TId> Transfer;
    std::optional<Clock::time_point> RetryAt;
};

struct ChunkedFetch::TPlan {
    std::vector<TCopy> Copies;
    std::vector<TPlaced> Missing;
    // The sum as planned: PutTogether does not lower it for chunks it then finds in the assembly.
    std::uint64_t MissingBytes = 0;
};

// AssemblyPath_ is made from Setup_, not from the moved-from parameter, so Setup_ must stay
// declared before it.
ChunkedFetch::ChunkedFetch(TSetup Setup)
    : Setup_(std::move(Setup)), AssemblyPath_(AssemblyPathFor(Setup_.StagedPath, Setup_.Entry)) {}

ChunkedFetch::~ChunkedFetch() = default;

std::string ChunkedFetch::AssemblyPathFor(const std::string& StagedPath, const TFileEntry& Entry) {
    // The suffix keeps the assembly apart from the partial file of a whole fetch, which Plan looks
    // up with the same digest and size as a source of chunks.
    return PartialPathFor(StagedPath + ".chunks", Entry.Digest(), Entry.Size);
}

void ChunkedFetch::Wake() {
    // Woken_ is set under the lock so that a wait about to begin sees it too.
    std::lock_guard lock(Mutex_);
    Woken_ = true;
    Signal_.notify_one();
}

void ChunkedFetch::CheckAborted() {
    if (Setup_.Aborted && Setup_.Aborted()) {
        throw EAborted("The transfer was aborted");
    }
}

TChunkedResult ChunkedFetch::Run(FileHasher& Hasher) {
    try {
        // Exceptions other than the fallback leave the assembly on the disk, where a later run for
        // the same entry takes it up.
        return PutTogether(Hasher);
    } catch (const EChunkedFallback&) {
        // Whatever was put together is in doubt: the whole file replaces it.
        try {
            Assembly_.Close();
        } catch (const std::exception&) {
        }
        RemoveTree(AssemblyPath_);
        throw;
    }
}

TChunkedResult ChunkedFetch::PutTogether(FileHasher& Hasher) {
    const TFileEntry& entry = Setup_.Entry;
    // ChunksHead holds the head's length as text. Ranges end inclusively, so a head of 500 bytes
    // is asked for as 0 to 499.
    const auto headBytes = static_cast<std::uint64_t>(std::stoll(entry.ChunksHead));
    const std::string head = FetchIndexPart(0, headBytes - 1);
    HashContext headDigest(THashKind::hkSha256);
    headDigest.Update(head);
    // Checked before parsing, so that the offsets and counts Plan relies on come from the head the
    // entry lists.
    if (headDigest.FinalHex() != entry.ChunksSha256) {
        throw EChunkedFallback("The chunk index does not match its listed digest.");
    }
    TChunkIndexHead index;
    try {
        index = ParseChunkIndexHead(head, static_cast<std::uint64_t>(entry.Size));
    } catch (const EChunkIndex& error) {
        throw EChunkedFallback(error.what());
    }
    TPlan plan = Plan(index);
    // Ahead of the share test, so that an aborted run ends as aborted and not with a request for
    // the whole file.
    CheckAborted();
    // For 100 MiB, exactly 50 MiB missing still goes on by chunks; one byte more gives up. The
    // index's own bytes are not counted.
    if (static_cast<double>(plan.MissingBytes) > kMostOfTheFile * static_cast<double>(entry.Size)) {
        throw EChunkedFallback("Most of the file changed.");
    }

    // What an earlier run put together stays where it is.
    if (const std::int64_t kept = FileSizeByName(AssemblyPath_);
        kept > entry.Size || (kept >= 0 && !IsPlainFile(AssemblyPath_))) {
        // Nothing below shortens the assembly, so one longer than the entry could never reach the
        // right digest.
        RemoveTree(AssemblyPath_);
    }
    // Opening comes first, to keep the bytes of an earlier run; a new file is made when that
    // fails.
    if (!Assembly_.OpenToWrite(AssemblyPath_) && !Assembly_.CreateNew(AssemblyPath_)) {
        throw EInOutError("Cannot create " + AssemblyPath_ + ".");
    }
    {
        InputFile kept;
        if (kept.OpenPlain(AssemblyPath_) == PlainOpen::Opened) {
            std::vector<char> buffer;
            // A missing chunk that already lies at its offset with the right digest is dropped
            // from the fetch and counted as reused. A short read, as in a new assembly, leaves it
            // missing. Planned copies are not looked at here and are made again.
            std::erase_if(plan.Missing, [&](const TPlaced& Placed) {
                buffer.resize(Placed.Chunk.Length);
                const bool inPlace =
                    kept.ReadAt(Placed.Offset, buffer.data(), buffer.size()) == buffer.size() &&
                    ChunkDigestOf(buffer.data(), buffer.size()) == Placed.Chunk.Sha256;
                if (inPlace) {
                    Result_.Reused += Placed.Chunk.Length;
                }
                return inPlace;
            });
        }
    }

    // Neighbouring missing chunks travel as one range.
    std::vector<TPart> parts;
    for (const TPlaced& placed : plan.Missing) {
        // Plan lists missing chunks by rising offset, so comparing with the last range is enough.
        // The length is tested before a chunk joins: a range of 4194000 bytes still takes one of
        // 65536 and ends at 4259536, and the next chunk opens a new range.
        if (parts.empty() || parts.back().Last + 1 != placed.Offset ||
            parts.back().Last + 1 - parts.back().First >= kLongestPart) {
            TPart& part = parts.emplace_back();
            part.Url = Setup_.FileUrl;
            part.First = placed.Offset;
        }
        parts.back().Last = placed.Offset + placed.Chunk.Length - 1;
        parts.back().Chunks.push_back(placed);
    }
    // The list is complete by now; adding to it later would leave the callbacks with dangling
    // pointers.
    StartSome(parts);
    // The copies are made while the ranges travel.
    try {
        // Copies and ranges cover different offsets of the assembly, so neither overwrites the
        // other. If copying fails, the parts must be drained before they go out of scope.
        CopyChunks(plan.Copies);
    } catch (...) {
        Drain(parts);
        throw;
    }
    WaitForParts(parts, [this](TPart& Part) {
        if (!PartArrivedWhole(Part)) {
            // The first mismatch fetches the range once more, the second gives up. Done was set
            // before this call, so it has to be taken back for the wait to go on.
            if (++Part.WrongBytes > 1) {
                throw EChunkedFallback(
                    "A part of the file came with other bytes than its chunk index lists.");
            }
            Part.Done = false;
            Start(Part);
        }
    });

    Assembly_.StartWriteback();
    Assembly_.Close();
    InputFile whole;
    // CopyChunks checks lengths but not digests, so a source altered without getting shorter is
    // noticed here.
    if (whole.OpenPlain(AssemblyPath_) != PlainOpen::Opened ||
        Hasher.Hex(whole, entry.DigestKind()) != entry.Digest()) {
        throw EChunkedFallback("The file put together from chunks does not match its digest.");
    }
    // The mode is set before the move, so the staged name never shows a file without it.
    ApplyFileMode(AssemblyPath_, entry.Chmod);
    MoveFileReplacing(AssemblyPath_, Setup_.StagedPath);
    return Result_;
}

std::string ChunkedFetch::FetchIndexPart(std::uint64_t First, std::uint64_t Last) {
    std::vector<TPart> parts(1);
    parts[0].Url = Setup_.IndexUrl;
    parts[0].First = First;
    parts[0].Last = Last;
    parts[0].ToMemory = true;
    StartSome(parts);
    WaitForParts(parts, {});
    return std::move(parts[0].Bytes);
}

// Looks for each coarse chunk locally first and fetches the fine tables just for those not found,
// so an unchanged region costs no further index bytes. Each fine chunk then becomes a copy or a
// missing chunk.
ChunkedFetch::TPlan ChunkedFetch::Plan(const TChunkIndexHead& Head) {
    const TFileEntry& entry = Setup_.Entry;
    // The bytes an interrupted fetch of the whole file left count too.
    TChunkMap& own = Own_;
    const std::string partial = PartialPathFor(Setup_.StagedPath, entry.Digest(), entry.Size);
    if (FileSizeByName(partial) > 0) {
        try {
            // Cut with the index's own parameters, since other cuts would give chunks whose
            // digests match nothing in it. A failure merely loses this source, but an abort has to
            // get through.
            own.Add(partial, CutFile(partial, Head.Params, Setup_.Aborted));
        } catch (const EAborted&) {
            throw;
        } catch (const std::exception&) {
        }
    }
    Shared_ = Setup_.Local->For(Head.Params, Setup_.Aborted);
    const auto find = [&](bool Coarse, const TChunkDigest& Digest) -> std::optional<TCopy> {
        for (const TChunkMap* map : {static_cast<const TChunkMap*>(&own), Shared_.get()}) {
            if (const TChunkPlace* place =
                    Coarse ? map->FindCoarse(Digest) : map->FindFine(Digest)) {
                // The 0 is filled in by the caller, which knows where the chunk goes in the new
                // file.
                return TCopy{0, map, *place};
            }
        }
        return std::nullopt;
    };

    TPlan plan;
    std::vector<TPart> tables;
    for (std::size_t i = 0; i < Head.Coarse.size(); ++i) {
        if (std::optional<TCopy> copy = find(true, Head.Coarse[i].Id)) {
            copy->Offset = Head.CoarseOffsets[i];
            plan.Copies.push_back(*copy);
            continue;
        }
        const std::uint64_t first = Head.FineTableOffsets[i];
        const std::uint64_t last = first + kFineEntryBytes * Head.Coarse[i].FineCount - 1;
        // Tables that adjoin in the index share one range, whatever its length; a coarse chunk
        // found locally leaves a gap that starts another.
        if (tables.empty() || tables.back().Last + 1 != first) {
            TPart& part = tables.emplace_back();
            part.Url = Setup_.IndexUrl;
            part.First = first;
            part.ToMemory = true;
        }
        tables.back().Last = last;
        tables.back().Tables.push_back(i);
    }
    StartSome(tables);
    WaitForParts(tables, {});
    for (const TPart& part : tables) {
        // A range holds its tables back to back in the order of Tables, so at moves on by each
        // table's length.
        std::uint64_t at = 0;
        for (std::size_t i : part.Tables) {
            const std::size_t length = kFineEntryBytes * Head.Coarse[i].FineCount;
            std::vector<TFineChunk> fines;
            try {
                fines = ParseFineTable(std::string_view(part.Bytes).substr(at, length), Head, i);
            } catch (const EChunkIndex& error) {
                throw EChunkedFallback(error.what());
            }
            at += length;
            // Fine chunks follow each other from the start of their coarse chunk, so the offset
            // advances for found and missing ones alike.
            std::uint64_t offset = Head.CoarseOffsets[i];
            for (const TFineChunk& fine : fines) {
                if (std::optional<TCopy> copy = find(false, fine.Sha256)) {
                    copy->Offset = offset;
                    plan.Copies.push_back(*copy);
                } else {
                    plan.Missing.push_back({offset, fine});
                    plan.MissingBytes += fine.Length;
                }
                offset += fine.Length;
            }
        }
    }
    // The copies read each source in order.
    std::sort(plan.Copies.begin(), plan.Copies.end(), [](const TCopy& A, const TCopy& B) {
        return std::tie(A.Map, A.Place.File, A.Place.Offset) <
               std::tie(B.Map, B.Place.File, B.Place.Offset);
    });
    return plan;
}

// Reads the range back from the disk and checks each chunk's digest. A file that cannot be opened
// or read far enough counts as a mismatch, which leads to another fetch.
bool ChunkedFetch::PartArrivedWhole(const TPart& Part) {
    InputFile file;
    if (file.OpenPlain(AssemblyPath_) != PlainOpen::Opened) {
        return false;
    }
    std::vector<char> buffer;
    for (const TPlaced& placed : Part.Chunks) {
        buffer.resize(placed.Chunk.Length);
        if (file.ReadAt(placed.Offset, buffer.data(), buffer.size()) != buffer.size() ||
            ChunkDigestOf(buffer.data(), buffer.size()) != placed.Chunk.Sha256) {
            return false;
        }
    }
    return true;
}

void ChunkedFetch::Start(TPart& Part) {
    // Each try asks for the whole range again, so the bytes of a broken one are forgotten; in the
    // assembly they are simply overwritten.
    Part.Received = 0;
    Part.Bytes.clear();
    Part.InFlight = true;
    TPart* part = &Part;
    try {
        Part.Transfer = Setup_.Pool->StartPart(
            Part.Url, Part.First, Part.Last,
            [this, part](const char* Data, std::size_t Size) {
                if (part->ToMemory) {
                    part->Bytes.append(Data, Size);
                } else {
                    // With First at 8192 and 3000 bytes received, the next block goes to 11192.
                    Assembly_.WriteAt(part->First + part->Received, Data, Size);
                }
                part->Received += Size;
            },
            [this, part](std::exception_ptr Failure) {
                // The signal goes out under the lock: once the last end is taken, Run may return
                // and its owner destroy this object.
                std::lock_guard lock(Mutex_);
                Arrived_.emplace_back(part, std::move(Failure));
                Signal_.notify_one();
            });
    } catch (...) {
        Part.InFlight = false;
        throw;
    }
}

void ChunkedFetch::CopyChunks(const std::vector<TCopy>& Copies) {
    std::vector<char> buffer;
    std::unique_ptr<InputFile> source;
    std::string sourcePath;
    for (const TCopy& copy : Copies) {
        CheckAborted();
        const std::string& path = copy.Map->PathOf(copy.Place);
        if (!source || path != sourcePath) {
            sourcePath = path;
            source = std::make_unique<InputFile>();
            if (source->OpenPlain(path) != PlainOpen::Opened) {
                throw EChunkedFallback("A file that held chunks is gone.");
            }
        }
        buffer.resize(copy.Place.Length);
        // Sources were located earlier, in Plan, and may have been cut short since.
        if (source->ReadAt(copy.Place.Offset, buffer.data(), buffer.size()) != buffer.size()) {
            throw EChunkedFallback("A file that held chunks has changed.");
        }
        Assembly_.WriteAt(copy.Offset, buffer.data(), buffer.size());
        Result_.Reused += copy.Place.Length;
    }
}

void ChunkedFetch::StartSome(std::vector<TPart>& Parts) {
    std::size_t started = 0;
    for (TPart& part : Parts) {
        // With 20 parts, 16 start here and 4 are left for WaitForParts to start as others end.
        if (started++ == kPartsInFlight) {
            break;
        }
        Start(part);
    }
}

void ChunkedFetch::WaitForParts(std::vector<TPart>& Parts,
                                const std::function<void(TPart&)>& Landed) {
    try {
        for (;;) {
            CheckAborted();
            const auto pending = std::find_if(Parts.begin(), Parts.end(), [](const TPart& P) {
                return !P.Done && !P.InFlight && !P.RetryAt;
            });
            // One part is started per turn, so an abort is looked for between starts. Parts
            // pausing before a retry do not count towards the limit.
            if (pending != Parts.end() && InFlight(Parts) < kPartsInFlight) {
                Start(*pending);
                continue;
            }
            if (std::all_of(Parts.begin(), Parts.end(), [](const TPart& P) { return P.Done; })) {
                return;
            }
            // The earliest retry bounds the wait; without one, only an arrival or Wake ends it.
            std::optional<Clock::time_point> due;
            for (const TPart& part : Parts) {
                if (part.RetryAt && (!due || *part.RetryAt < *due)) {
                    due = part.RetryAt;
                }
            }
            std::vector<std::pair<TPart*, std::exception_ptr>> arrived;
            {
                std::unique_lock lock(Mutex_);
                const auto ready = [this] { return !Arrived_.empty() || Woken_; };
                if (due) {
                    Signal_.wait_until(lock, *due, ready);
                } else {
                    Signal_.wait(lock, ready);
                }
                Woken_ = false;
                // Taken out in one go, so that the pool can post further ends while these are
                // handled without the lock.
                arrived.swap(Arrived_);
            }
            for (auto& [part, failure] : arrived) {
                part->InFlight = false;
                part->Transfer.reset();
                if (!failure) {
                    Result_.Fetched += part->Received;
                    part->Done = true;
                    if (Landed) {
                        Landed(*part);
                    }
                    continue;
                }
                try {
                    std::rethrow_exception(failure);
                } catch (const EHttpTransient& error) {
                    // Bytes of a failed try were received too, so Fetched can exceed the size of
                    // the ranges.
                    Result_.Fetched += part->Received;
                    // Once the delays are used up the error passes on as it is, not as a fallback,
                    // which leaves the assembly for a later run.
                    if (part->Retries == Setup_.RetryDelays.size()) {
                        throw;
                    }
                    const std::size_t retry = part->Retries++;
                    if (Setup_.LogRetry) {
                        Setup_.LogRetry("retrying a part (" + std::to_string(retry + 1) + " of " +
                                        std::to_string(Setup_.RetryDelays.size()) + ") after " +
                                        error.what());
                    }
                    // The pause lies between three and five quarters of the plan: for 1000 ms, 750
                    // plus 0 to 500.
                    const auto planned = Setup_.RetryDelays[retry].count();
                    const auto jitter = static_cast<long long>(SecureRandom63() % 1001);
                    part->RetryAt = Clock::now() + std::chrono::milliseconds(
                                                       planned * 3 / 4 + planned * jitter / 2000);
                } catch (const EHttpAborted&) {
                    // If this run was aborted, this raises EAborted in place of the transfer's own
                    // error.
                    CheckAborted();
                    throw;
                } catch (const EHttpClient& error) {
                    // Not served in parts, or not there: the whole file may be.
                    throw EChunkedFallback(error.what());
                }
            }
            const auto now = Clock::now();
            for (TPart& part : Parts) {
                // Clearing RetryAt makes the part pending again; the next turn starts it when
                // there is room.
                if (part.RetryAt && *part.RetryAt <= now) {
                    part.RetryAt.reset();
                }
            }
        }
    } catch (...) {
        Drain(Parts);
        throw;
    }
}

std::size_t ChunkedFetch::InFlight(const std::vector<TPart>& Parts) {
    return static_cast<std::size_t>(
        std::count_if(Parts.begin(), Parts.end(), [](const TPart& P) { return P.InFlight; }));
}

// However a fetch ends, no transfer may write into a part that goes.
void ChunkedFetch::Drain(std::vector<TPart>& Parts) {
    for (TPart& part : Parts) {
        if (part.InFlight && part.Transfer) {
            Setup_.Pool->Cancel(*part.Transfer);
        }
    }
    std::unique_lock lock(Mutex_);
    while (InFlight(Parts) > 0) {
        // Woken_ is not looked at, so Wake does not cut this wait short.
        Signal_.wait(lock, [this] { return !Arrived_.empty(); });
        for (auto& [part, failure] : Arrived_) {
            part->InFlight = false;
            part->Transfer.reset();
        }
        Arrived_.clear();
    }
}

}  // namespace qeva
