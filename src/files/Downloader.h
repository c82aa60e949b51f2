#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/Worker.h"

namespace qeva {

class ChunkedFetch;
class DirectoriesInside;
class HttpPool;
class LocalChunks;
class StagedFile;
class TDescriptor;
class TFileEntry;
class TPackage;

// pkMissing: an offline run found the entry missing or wrong and left it so.
enum class TProgressKind : std::int32_t {
    pkSkipped = 0,
    pkFetched = 1,
    pkFailed = 3,
    pkMissing = 4
};

// One progress event on its way from a downloader's worker to the main thread.
struct TReportProgressData {
    TProgressKind Kind;
    std::int64_t Size;  // the entry's declared size; 0 for pkFailed
    // The names (relative to the destination) of the verified files that
    // this entry put in the staging place: the entry itself when it was
    // fetched, and the members of a marked archive that were unpacked.
    std::vector<std::string> Staged;
    // Every payload member of a marked archive, staged or already in place:
    // files of the version that no entry lists.
    std::vector<std::string> Unpacked;
    // For pkFailed: the entry's name and what went wrong.
    std::string Reason;
    // For an entry put together from chunks: the bytes copied from the disk
    // and the bytes fetched (of its index and of the file).
    bool ByChunks = false;
    std::uint64_t Reused = 0;
    std::uint64_t Fetched = 0;
};

// One of the workers that bring the descriptor's files into its destination:
// each claims the next unclaimed entry, verifies the local copy by SHA-1,
// fetches it over HTTP (or from the launch package) when missing or wrong,
// verifies the result, unpacks marked archives, and reports one event per
// entry, until the list is exhausted, it fails, or it is told to stop.
//
// Over HTTP a downloader keeps several entries in flight at once: its
// requests wait in the run's connections (Transfers) while it checks, verifies
// and reports the others, so that a round trip to the server is not waited
// for once per file. Entries are still claimed in list order; each is
// reported on its own line with its own event once it is done, so the lines
// of one downloader follow the order in which its files arrive.
class TDownloader : private TWorker {
  public:
    using TProgressEvent =
        std::function<void(TDownloader& Sender, TProgressKind Kind, std::int64_t Size)>;

    // How many entries one downloader has in flight at most, by what the
    // server's answers showed: ten downloaders then fill the streams of one
    // HTTP/2 connection, or keep a request waiting behind each of the ten
    // HTTP/1.1 connections to a server so that none of them idles between two
    // files. Before the first answer one each, so that a server that cannot
    // be reached fails no more files at once than before.
    static constexpr std::size_t kInFlightOverStreams = 10;
    static constexpr std::size_t kInFlightOverHttp11 = 2;

    // Index: 1 to 10, shown in every log line. Nothing runs yet.
    TDownloader(TDescriptor& ADescriptor, TPackage& APackage, int AIndex);
    ~TDownloader();
    TDownloader(const TDownloader&) = delete;
    TDownloader& operator=(const TDownloader&) = delete;

    // Main thread, once, after OnProgress was set.
    void Start();
    // Main thread: the worker stops at its next check point, or at once when
    // transfers are in progress (they are ended); it then sends no event and
    // logs nothing more.
    void Terminate();

    // Whether the worker has ended (or will never run).
    bool IsFinished() const { return Thread_->IsFinished(); }
    using TWorker::OnEnded;

    const int Index;
    TDescriptor& Descriptor;
    TPackage& Package;
    TProgressEvent OnProgress;
    // Called on the main thread with the whole event just before
    // OnProgress: what the entry staged, and why it failed.
    std::function<void(TDownloader& Sender, const TReportProgressData& Data)> OnReport;
    // The pauses before each new try of a transfer that failed for a
    // transient reason, one per try; each is stretched or shortened by up to
    // a quarter at random, so that ten downloaders behind one failing link do
    // not come back in step. Set before Start.
    std::array<std::chrono::milliseconds, 3> RetryDelays{std::chrono::milliseconds(500),
                                                         std::chrono::milliseconds(1000),
                                                         std::chrono::milliseconds(2000)};
    // The checks of the destination's directories. The downloaders of one
    // run share them, so that each directory is resolved once in the run,
    // not once for each downloader; when unset at Start, this downloader
    // keeps its own. Set before Start.
    std::shared_ptr<DirectoriesInside> Directories;
    // The connections of the run. The downloaders of one run share them, so
    // that their requests travel as streams of one HTTP/2 connection, or take
    // turns on the kept-alive connections to an HTTP/1.1 server; when unset
    // at Start, this downloader keeps its own. Set before Start.
    std::shared_ptr<HttpPool> Transfers;
    // The chunks on the disk that files with a chunk index may reuse. The
    // downloaders of one run share them, so that the files are cut once;
    // when unset at Start, this downloader keeps its own. Set before Start.
    std::shared_ptr<LocalChunks> Chunks;

  private:
    struct TWork;
    struct TFlight;
    class TInbox;

    // Worker: takes the first unclaimed entry, or null when none is left.
    // The downloaders claim side by side without a round trip to the main
    // thread; each claim still takes the first free entry, so entries are
    // begun in list order, each by exactly one downloader.
    TFileEntry* ClaimNextEntry();
    // Worker: posts one event and its log line to the main thread.
    void ReportWithLine(TReportProgressData Data, std::string Line);
    // Main thread: delivers one event.
    void NotifyProgress(const TReportProgressData& Data);
    // The work method.
    void DownloadFiles();

    // The steps of DownloadFiles for one claimed entry.
    void BringEntry(TWork& Work, const TFileEntry& Entry, std::string& Prefix);
    std::string LocalPathOf(const TFileEntry& Entry) const;
    // Digest: the local copy's; a wrong one fails the run in optimistic
    // mode, and marks the destination for a verified start next time.
    bool LocalCopyMatches(const TFileEntry& Entry, const std::string& Digest);
    std::string FetchEntry(TWork& Work, const TFileEntry& Entry, StagedFile& Staged);
    // How many entries may be in flight now.
    std::size_t InFlightLimit(const TWork& Work) const;
    // Puts the entry in flight: its bytes go on from what an earlier try
    // left, under the name of its partial file.
    // Puts the entry together from the chunks on the disk and fetched
    // ranges; false when the whole file should be fetched instead.
    bool FetchByChunks(TWork& Work, const TFileEntry& Entry, const std::string& Prefix,
                       const std::string& StagedPath);
    void BeginFetch(TWork& Work, const TFileEntry& Entry, const std::string& Prefix,
                    const std::string& LocalPath);
    // Asks for what the flight's file still lacks.
    void Request(TWork& Work, TFlight& Flight);
    // Waits for a transfer to end, a retry to come due, or the order to
    // stop, and takes each step that follows. Prefix names the entry that
    // failed, if one does.
    void AwaitFlights(TWork& Work, std::string& Prefix);
    // A transfer ended (with Failure, or with the whole body): verifies and
    // moves the file into place, asks again, or schedules a new try after a
    // transient failure; other failures are raised.
    void Land(TWork& Work, TFlight& Flight, const std::exception_ptr& Failure);
    // Worker: logs the retry and sets the time of the next try.
    void ScheduleRetry(TFlight& Flight, const std::exception& Cause);
    // A verified copy that an earlier run left in the staging place; it is
    // removed when it is not the listed file.
    bool StagedCopyMatches(TWork& Work, const TFileEntry& Entry, const std::string& StagedPath);
    // What a skipped and a fetched entry share: the unpack, the line and the
    // event. Path: where the verified file is (installed, or staged when
    // Staged is set).
    void FinishEntry(TWork& Work, const TFileEntry& Entry, const std::string& Path, bool Staged,
                     TProgressKind Kind, std::string Line, TReportProgressData Data = {});
    void ReportFailure(const std::exception& Error, const std::string& Prefix);
    void CheckTerminated() const;
    // Where the next claim starts looking; the worker's own.
    int NextClaim_ = 0;
    // The SHA-1 of every listed entry, as the entries hold it.
    std::unordered_set<std::string_view> ListedDigests() const;
    // Where the ends of the transfers arrive, and what Terminate wakes.
    std::unique_ptr<TInbox> Inbox_;
    // The chunked fetch under way, which Terminate wakes as well.
    std::mutex ChunkedMutex_;
    ChunkedFetch* Chunked_ = nullptr;
};

}  // namespace qeva
