/*
 * Finds chunks of data that files already on the disk can supply, so that a file with a chunk
 * index need not be fetched whole. The candidate names are resolved once into a list of paths,
 * largest first. For each distinct set of chunk parameters those files are cut in parallel, and
 * the results are merged into one map from chunk digest to file, offset and length. Later calls
 * with equal parameters get the same shared map, and one mutex guards both the list and the maps.
 */
#include "files/LocalChunks.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <unordered_set>

#include "descriptor/Descriptor.h"
#include "files/UpdateSwitch.h"
#include "util/FileIo.h"
#include "util/OwnFiles.h"
#include "util/Paths.h"

namespace qeva {

// Offsets are running sums of the fine lengths: a coarse chunk with fine chunks of 100 and 50
// bytes at offset 0 puts the next coarse chunk at 150. The index into List.Fine runs on across the
// coarse chunks, so their FineCount values must not add up to more than it holds. A digest seen
// before keeps its first place.
void TChunkMap::Add(const std::string& Path, const TChunkList& List) {
    const std::size_t file = Paths_.size();
    Paths_.push_back(Path);
    std::uint64_t offset = 0;
    std::size_t fine = 0;
    for (const TCoarseChunk& coarse : List.Coarse) {
        Coarse_.try_emplace(coarse.Id, TChunkPlace{file, offset, coarse.Length});
        for (std::uint32_t i = 0; i < coarse.FineCount; ++i, ++fine) {
            const TFineChunk& chunk = List.Fine[fine];
            Fine_.try_emplace(chunk.Sha256, TChunkPlace{file, offset, chunk.Length});
            offset += chunk.Length;
        }
    }
}

const TChunkPlace* TChunkMap::FindCoarse(const TChunkDigest& Id) const {
    const auto found = Coarse_.find(Id);
    return found == Coarse_.end() ? nullptr : &found->second;
}

const TChunkPlace* TChunkMap::FindFine(const TChunkDigest& Digest) const {
    const auto found = Fine_.find(Digest);
    return found == Fine_.end() ? nullptr : &found->second;
}

LocalChunks::LocalChunks(std::string Destination,
                         std::function<std::vector<std::string>()> Candidates)
    : Destination_(std::move(Destination)), Candidates_(std::move(Candidates)) {}

bool LocalChunks::HasCandidates() {
    std::lock_guard lock(Mutex_);
    return !Files().empty();
}

// Call with Mutex_ held. An empty result is kept too, so the candidates are asked for only once.
const std::vector<std::pair<std::int64_t, std::string>>& LocalChunks::Files() {
    if (Files_) {
        return *Files_;
    }
    std::vector<std::pair<std::int64_t, std::string>> files;
    std::unordered_set<std::string> seen;
    for (const std::string& name : Candidates_()) {
        if (!IsSafeMemberName(name) || IsInUpdateDir(name)) {
            continue;
        }
        const std::string path =
            ToNativeSeparators(JoinPath(Destination_, WithoutLeadingSeparators(name)));
        const std::int64_t size = FileSizeByName(path);
        // Installed and listed names can overlap; seen lets each path in once, so no file is cut
        // twice.
        if (size >= kSmallestCandidate && seen.insert(path).second && IsPlainFile(path)) {
            files.emplace_back(size, path);
        }
    }
    // The largest first, so that the cores finish together.
    std::sort(files.begin(), files.end(), std::greater<>());
    Files_ = std::move(files);
    return *Files_;
}

std::shared_ptr<const TChunkMap> LocalChunks::For(const TChunkParams& Params,
                                                  const std::function<bool()>& Aborted) {
    // The other downloaders wait for the one that cuts: cutting the same
    // files twice would cost more than the wait.
    std::lock_guard lock(Mutex_);
    for (const auto& [params, map] : Cut_) {
        if (params == Params) {
            return map;
        }
    }
    // If the cut is aborted, the exception leaves before anything is stored, and the next caller
    // cuts afresh.
    std::shared_ptr<const TChunkMap> map = Cut(Params, Aborted);
    Cut_.emplace_back(Params, map);
    return map;
}

std::shared_ptr<const TChunkMap> LocalChunks::Cut(const TChunkParams& Params,
                                                  const std::function<bool()>& Aborted) {
    const auto& files = Files();

    // Each thread writes only the slots it claimed through next, so the slots need no lock.
    std::vector<std::optional<TChunkList>> lists(files.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr abort;
    std::mutex abortMutex;
    const auto work = [&] {
        for (std::size_t i = next++; i < files.size() && !stop; i = next++) {
            try {
                lists[i] = CutFile(files[i].second, Params, Aborted);
            } catch (const EAborted&) {
                std::lock_guard lock(abortMutex);
                // An exception leaving a helper thread would end the process, so it is carried
                // over to the calling thread.
                abort = std::current_exception();
                stop = true;
            } catch (const std::exception&) {
                // Unreadable: it gives no chunks.
            }
        }
    };
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    {
        std::vector<std::jthread> helpers;
        // The calling thread works too: 8 cores and 3 files give 2 helpers. Leaving the block
        // joins them, before abort and lists are read.
        for (std::size_t i = 1; i < std::min(cores, files.size()); ++i) {
            helpers.emplace_back(work);
        }
        work();
    }
    if (abort) {
        std::rethrow_exception(abort);
    }
    auto map = std::make_shared<TChunkMap>();
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (lists[i]) {
            map->Add(files[i].second, *lists[i]);
        }
    }
    return map;
}

std::shared_ptr<LocalChunks> LocalChunksFor(const TDescriptor& Descriptor) {
    // The descriptor is captured by reference and read only when the list is first needed, so it
    // must live until then.
    return std::make_shared<LocalChunks>(Descriptor.Destination, [&Descriptor] {
        std::vector<std::string> names = UpdateSwitch(Descriptor.Destination).InstalledNames();
        for (int i = 0; i < Descriptor.FileCount(); ++i) {
            names.push_back(Descriptor.GetFileEntry(i).Name);
        }
        return names;
    });
}

}  // namespace qeva
