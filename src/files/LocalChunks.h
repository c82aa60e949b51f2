#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "files/ChunkCutter.h"

// The chunks of the files already on the disk, by digest: what an update can
// copy instead of fetching. A run cuts its candidates once, the first time a
// file needs them, and its downloaders share the result.
namespace qeva {

struct TChunkDigestHash {
    std::size_t operator()(const TChunkDigest& Digest) const {
        std::size_t value = 0;
        for (int i = 0; i < 8; ++i) {
            value = (value << 8) | Digest[static_cast<std::size_t>(i)];
        }
        return value;
    }
};

// Where the bytes of a chunk are.
struct TChunkPlace {
    std::size_t File = 0;  // index into TChunkMap::Paths
    std::uint64_t Offset = 0;
    std::uint32_t Length = 0;
};

class TChunkMap {
  public:
    // Adds the chunks of the file at Path, cut into List.
    void Add(const std::string& Path, const TChunkList& List);
    const TChunkPlace* FindCoarse(const TChunkDigest& Id) const;
    const TChunkPlace* FindFine(const TChunkDigest& Digest) const;
    const std::string& PathOf(const TChunkPlace& Place) const { return Paths_[Place.File]; }

  private:
    std::vector<std::string> Paths_;
    std::unordered_map<TChunkDigest, TChunkPlace, TChunkDigestHash> Coarse_;
    std::unordered_map<TChunkDigest, TChunkPlace, TChunkDigestHash> Fine_;
};

class LocalChunks {
  public:
    // Files smaller than this are not cut: what they could give is less
    // than what cutting every small file of an application costs.
    static constexpr std::int64_t kSmallestCandidate = 64 * 1024;

    // Candidates gives the relative names below Destination whose files may
    // hold chunks (the installed version's files, under any name); it is
    // asked once, when chunks are first needed.
    LocalChunks(std::string Destination, std::function<std::vector<std::string>()> Candidates);
    LocalChunks(const LocalChunks&) = delete;
    LocalChunks& operator=(const LocalChunks&) = delete;

    // The candidates' chunks by Params, cut on first use on as many cores as
    // there are (one file each at a time). Raises EAborted when Aborted says
    // so; a candidate that cannot be read is passed over.
    std::shared_ptr<const TChunkMap> For(const TChunkParams& Params,
                                         const std::function<bool()>& Aborted);
    // Whether any candidate is large enough to be cut: a first installation
    // has nothing to reuse, and need not fetch a single index.
    bool HasCandidates();

  private:
    // Under Mutex_.
    const std::vector<std::pair<std::int64_t, std::string>>& Files();
    std::shared_ptr<const TChunkMap> Cut(const TChunkParams& Params,
                                         const std::function<bool()>& Aborted);

    const std::string Destination_;
    std::function<std::vector<std::string>()> Candidates_;
    std::mutex Mutex_;
    // The candidates' paths and sizes, the largest first, once asked for.
    std::optional<std::vector<std::pair<std::int64_t, std::string>>> Files_;
    std::vector<std::pair<TChunkParams, std::shared_ptr<const TChunkMap>>> Cut_;
};

class TDescriptor;

// The chunks a run of Descriptor may reuse: those of every file its installed
// version lists and of every file it lists itself.
std::shared_ptr<LocalChunks> LocalChunksFor(const TDescriptor& Descriptor);

}  // namespace qeva
