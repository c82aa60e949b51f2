#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "files/ChunkIndex.h"
#include "files/LocalChunks.h"
#include "util/Errors.h"
#include "util/FileIo.h"
#include "util/HttpPool.h"

// A file that has a chunk index, brought by copying the chunks the disk
// already holds and fetching only the others, in byte ranges. The result is
// verified by the file's own digest before it takes its staged name; any
// doubt on the way (an index that does not verify, a server that does not
// serve ranges, a range with other bytes twice) ends in EChunkedFallback, and
// the caller fetches the whole file instead.
namespace qeva {

class FileHasher;
class TFileEntry;

// The file cannot be brought by chunks; the whole file should be fetched.
class EChunkedFallback : public QevaError {
  public:
    using QevaError::QevaError;
    const char* ClassName() const override { return "EChunkedFallback"; }
};

struct TChunkedResult {
    std::uint64_t Reused = 0;   // bytes copied from the disk
    std::uint64_t Fetched = 0;  // bytes received: the index's and the file's
};

// "980 bytes", "612 KiB", "1.4 MiB", "2.0 GiB".
std::string ByteCountText(std::uint64_t Bytes);
// "98.9% reused, 612 KiB fetched": the share of Total that was reused, cut
// (never rounded) to a tenth of a percent, so that 100% means all of it.
std::string ReuseSummary(std::uint64_t Reused, std::uint64_t Fetched, std::uint64_t Total);

class ChunkedFetch {
  public:
    // Ranges in flight at once for one file.
    static constexpr std::size_t kPartsInFlight = 16;
    // Beyond this share of the file to fetch, the whole file costs no more
    // and needs no index.
    static constexpr double kMostOfTheFile = 0.5;

    struct TSetup {
        const TFileEntry& Entry;
        std::string FileUrl;
        std::string IndexUrl;
        // Where the verified file goes.
        std::string StagedPath;
        std::shared_ptr<HttpPool> Pool;
        std::shared_ptr<LocalChunks> Local;
        std::function<bool()> Aborted;
        std::array<std::chrono::milliseconds, 3> RetryDelays;
        // Logs a retry; any thread but the pool's.
        std::function<void(const std::string& Line)> LogRetry;
    };

    explicit ChunkedFetch(TSetup Setup);
    ~ChunkedFetch();
    ChunkedFetch(const ChunkedFetch&) = delete;
    ChunkedFetch& operator=(const ChunkedFetch&) = delete;

    // On the caller's thread, until the file is staged. Raises
    // EChunkedFallback (and removes what it put together), EHttpClient for a failure that a whole
    // file would meet as well (the server away), EInOutError, or EAborted once Aborted says so
    // (after Wake).
    TChunkedResult Run(FileHasher& Hasher);
    // Any thread: makes Run look at Aborted now.
    void Wake();

    // Where the bytes of a file being put together wait between runs: a run
    // killed on the way leaves the ranges it had, and the next one keeps
    // those it finds in place.
    static std::string AssemblyPathFor(const std::string& StagedPath, const TFileEntry& Entry);

  private:
    struct TPart;
    struct TPlan;
    struct TCopy;

    TChunkedResult PutTogether(FileHasher& Hasher);
    std::string FetchIndexPart(std::uint64_t First, std::uint64_t Last);
    TPlan Plan(const TChunkIndexHead& Head);
    void StartSome(std::vector<TPart>& Parts);
    void CopyChunks(const std::vector<TCopy>& Copies);
    static std::size_t InFlight(const std::vector<TPart>& Parts);
    void Drain(std::vector<TPart>& Parts);
    void Start(TPart& Part);
    void WaitForParts(std::vector<TPart>& Parts, const std::function<void(TPart&)>& Landed);
    bool PartArrivedWhole(const TPart& Part);
    void CheckAborted();

    TSetup Setup_;
    std::string AssemblyPath_;
    OutputFile Assembly_;
    TChunkedResult Result_;
    // Where the chunks to copy are: the bytes of an interrupted fetch of the
    // whole file, and the run's other files.
    TChunkMap Own_;
    std::shared_ptr<const TChunkMap> Shared_;

    std::mutex Mutex_;
    std::condition_variable Signal_;
    std::vector<std::pair<TPart*, std::exception_ptr>> Arrived_;
    bool Woken_ = false;
};

}  // namespace qeva
