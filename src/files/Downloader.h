#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/Worker.h"

namespace qeva {

class DirectoriesInside;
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
};

// One of the workers that bring the descriptor's files into its destination:
// each claims the next unclaimed entry, verifies the local copy by SHA-1,
// fetches it over HTTP (or from the launch package) when missing or wrong,
// verifies the result, unpacks marked archives, and reports one event per
// entry, until the list is exhausted, it fails, or it is told to stop.
class TDownloader : private TWorker {
  public:
    using TProgressEvent =
        std::function<void(TDownloader& Sender, TProgressKind Kind, std::int64_t Size)>;

    // Index: 1 to 10, shown in every log line. Nothing runs yet.
    TDownloader(TDescriptor& ADescriptor, TPackage& APackage, int AIndex);
    ~TDownloader();
    TDownloader(const TDownloader&) = delete;
    TDownloader& operator=(const TDownloader&) = delete;

    // Main thread, once, after OnProgress was set.
    void Start();
    // Main thread: the worker stops at its next check point, or at once when
    // a transfer is in progress; it then sends no event and logs nothing.
    void Terminate();

    // Whether the worker has ended (or will never run).
    bool IsFinished() const { return Thread_->IsFinished(); }
    using TWorker::OnEnded;

    const int Index;
    TDescriptor& Descriptor;
    TPackage& Package;
    TProgressEvent OnProgress;
    TFileEntry* Current = nullptr;  // the worker's, while it runs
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

  private:
    // Worker: takes the first unclaimed entry into Current, or sets it to
    // null. The downloaders claim side by side without a round trip to the
    // main thread; each claim still takes the first free entry, so entries
    // are begun in list order, each by exactly one downloader.
    void ClaimNextEntry();
    // Worker: posts one event and its log line to the main thread.
    void ReportWithLine(TProgressKind Kind, std::int64_t Size, std::string Line);
    // Main thread: delivers one event.
    void NotifyProgress(const TReportProgressData& Data);
    // The work method.
    void DownloadFiles();

    struct TWork;

    // The steps of DownloadFiles for one claimed entry.
    void BringEntry(TWork& Work, const TFileEntry& Entry, std::string& Prefix);
    std::string LocalPathOf(const TFileEntry& Entry) const;
    // Digest: the local copy's; a wrong one fails the run in optimistic
    // mode, after the copy was deleted.
    bool LocalCopyMatches(const TFileEntry& Entry, const std::string& Digest,
                          const std::string& LocalPath);
    std::string FetchEntry(TWork& Work, const TFileEntry& Entry, StagedFile& Staged);
    // Fetches the entry over HTTP, going on from what an earlier try left and
    // trying again after a transient failure, verifies it and moves it to
    // LocalPath.
    void FetchOverHttp(TWork& Work, const TFileEntry& Entry, const std::string& LocalPath);
    // Worker: logs the retry and waits before it; raises TTerminated when
    // told to stop meanwhile.
    void PauseBeforeRetry(const TFileEntry& Entry, std::size_t Retry, const std::exception& Cause);
    // What a skipped and a fetched entry share: the unpack, the line and the
    // event.
    void FinishEntry(TWork& Work, const TFileEntry& Entry, const std::string& LocalPath,
                     TProgressKind Kind, std::string Line);
    void ReportFailure(const std::exception& Error, const std::string& Prefix);
    void CheckTerminated() const;
    // Where the next claim starts looking; the worker's own.
    int NextClaim_ = 0;
    // The SHA-1 of every listed entry, as the entries hold it.
    std::unordered_set<std::string_view> ListedDigests() const;
};

}  // namespace qeva
