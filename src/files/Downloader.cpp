#include "files/Downloader.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/Logger.h"
#include "core/MainThread.h"
#include "descriptor/Descriptor.h"
#include "files/ChunkedFetch.h"
#include "files/FileHash.h"
#include "files/LocalChunks.h"
#include "files/Package.h"
#include "files/PartialFile.h"
#include "files/Unpack.h"
#include "files/UpdateSwitch.h"
#include "files/ZipReader.h"
#include "util/FileIo.h"
#include "util/HashContext.h"
#include "util/HttpClient.h"
#include "util/HttpPool.h"
#include "util/Locations.h"
#include "util/OwnFiles.h"
#include "util/Paths.h"
#include "util/SecureRandom.h"
#include "util/UrlType.h"

namespace qeva {

namespace {

using Clock = std::chrono::steady_clock;

// How often a downloader looks whether the server's first answer allows it
// more entries in flight.
constexpr std::chrono::milliseconds kLookAgain{20};

const char* const kRedownloadWarning = " WARNING: Hash does not match. Re-downloading.";

// Signals that the worker was told to stop; it ends without a word.
struct TTerminated {};

std::string LinePrefix(int Index, const std::string& Name) {
    char number[16];
    std::snprintf(number, sizeof number, "#%.2d ", Index);
    std::string prefix(number);
    prefix.append(Name);
    return prefix;
}

// The entry's name in a line prefix ("#03 lib/a.jar", with the re-download
// warning or not).
std::string NameOfPrefix(const std::string& Prefix) {
    std::string name = Prefix.size() > 4 ? Prefix.substr(4) : std::string();
    const std::string warning = kRedownloadWarning;
    if (name.size() >= warning.size() &&
        name.compare(name.size() - warning.size(), warning.size(), warning) == 0) {
        name.resize(name.size() - warning.size());
    }
    return name;
}

// The digest (of the entry's kind) of the file at Path, or nothing when no
// file of its own is there (a link counts as none). One that cannot be read
// hashes as empty input. The file is closed again before anything replaces
// or deletes it.
std::optional<std::string> LocalDigest(FileHasher& Hasher, const std::string& Path,
                                       THashKind Kind) {
    InputFile file;
    if (file.OpenPlain(Path) == PlainOpen::NoFile) {
        return std::nullopt;
    }
    return Hasher.Hex(file, Kind);
}

}  // namespace

// The ends of this downloader's transfers, posted by the pool's thread, and
// the wake-up of Terminate.
class TDownloader::TInbox {
  public:
    using TArrival = std::pair<TFlight*, std::exception_ptr>;

    // The signal goes out under the lock: once the worker has taken what
    // was posted, it may end and its owner destroy the inbox at once.
    void Post(TFlight* Flight, std::exception_ptr Failure) {
        std::lock_guard lock(Mutex_);
        Arrived_.emplace_back(Flight, std::move(Failure));
        Signal_.notify_one();
    }

    void Wake() {
        std::lock_guard lock(Mutex_);
        Woken_ = true;
        Signal_.notify_one();
    }

    // Waits until a transfer ended, Wake was called, or Until passed, and
    // takes what arrived.
    std::vector<TArrival> Wait(std::optional<Clock::time_point> Until) {
        std::unique_lock lock(Mutex_);
        const auto ready = [this] { return !Arrived_.empty() || Woken_; };
        if (Until) {
            Signal_.wait_until(lock, *Until, ready);
        } else {
            Signal_.wait(lock, ready);
        }
        Woken_ = false;
        std::vector<TArrival> arrived;
        arrived.swap(Arrived_);
        return arrived;
    }

  private:
    std::mutex Mutex_;
    std::condition_variable Signal_;
    std::vector<TArrival> Arrived_;
    bool Woken_ = false;
};

// One entry on its way from the server.
struct TDownloader::TFlight {
    TFlight(const TFileEntry& AEntry, std::string APrefix, std::string ALocalPath, std::string AUrl)
        : Entry(AEntry),
          Prefix(std::move(APrefix)),
          LocalPath(std::move(ALocalPath)),
          Url(std::move(AUrl)),
          Partial(LocalPath, Entry.Digest(), Entry.DigestKind(), Entry.Size) {}

    const TFileEntry& Entry;
    // The entry's log line, with the re-download warning where it applies.
    const std::string Prefix;
    const std::string LocalPath;
    const std::string Url;
    // Under a name of its own until verified, as every fetched file; the
    // name records what the bytes are meant to become, so that they can be
    // taken up again after a break. Written by the pool's thread while a
    // transfer runs, by the worker otherwise.
    PartialFile Partial;
    // Whether Partial holds bytes of an earlier try.
    bool Continued = false;
    std::size_t Retries = 0;
    // While a transfer runs.
    std::optional<HttpPool::TId> Transfer;
    // While the entry waits for its next try.
    std::optional<Clock::time_point> RetryAt;
};

TDownloader::TDownloader(TDescriptor& ADescriptor, TPackage& APackage, int AIndex)
    : TWorker([this] { DownloadFiles(); }),
      Index(AIndex),
      Descriptor(ADescriptor),
      Package(APackage),
      Inbox_(std::make_unique<TInbox>()) {}

// A running worker uses the members (and the thread itself): wait for it first.
TDownloader::~TDownloader() {
    Terminate();
    Thread_->TerminateAndWait();
}

void TDownloader::Start() {
    Thread_->Start();
}

void TDownloader::Terminate() {
    Thread_->Terminate();
    Inbox_->Wake();
    std::lock_guard lock(ChunkedMutex_);
    if (Chunked_ != nullptr) {
        Chunked_->Wake();
    }
}

TFileEntry* TDownloader::ClaimNextEntry() {
    // Every entry before NextClaim_ is taken: this downloader took the one
    // just before it as the first free one, and a claim is never given back.
    for (int i = NextClaim_; i < Descriptor.FileCount(); ++i) {
        TFileEntry& entry = Descriptor.GetFileEntry(i);
        std::atomic_ref<bool> claimed(entry.Claimed);
        // The exchange is the claim: of two downloaders reaching the same
        // free entry, one takes it and the other goes on to the next.
        if (!claimed.load(std::memory_order_relaxed) && !claimed.exchange(true)) {
            NextClaim_ = i + 1;
            return &entry;
        }
    }
    NextClaim_ = Descriptor.FileCount();
    return nullptr;
}

void TDownloader::ReportWithLine(TReportProgressData Data, std::string Line) {
    const bool eventFirst = Data.Kind == TProgressKind::pkSkipped;
    // A skip has always been reported before its line, a fetch and a
    // failure after it; readers of the log and the progress follow that
    // order. The line outlives this object, the event does not.
    Log.AddWithEvent(
        std::move(Line), PostToken(), [this, data = std::move(Data)] { NotifyProgress(data); },
        eventFirst);
}

void TDownloader::NotifyProgress(const TReportProgressData& Data) {
    CheckMainThread();
    if (OnReport) {
        OnReport(*this, Data);
    }
    if (OnProgress) {
        OnProgress(*this, Data.Kind, Data.Size);
    }
}

// What one run of the worker holds across its entries.
struct TDownloader::TWork {
    explicit TWork(TDownloader& AOwner)
        : Owner(AOwner),
          Aborted([&AOwner] { return AOwner.Thread_->IsTerminated(); }),
          Package(AOwner.Package.Source, AOwner.Descriptor.Destination),
          FromPackage(GetUrlType(AOwner.Package.Source) == utPackage),
          Directories(AOwner.Directories
                          ? AOwner.Directories
                          : std::make_shared<DirectoriesInside>(AOwner.Descriptor.Destination)),
          Pool(AOwner.Transfers ? AOwner.Transfers : std::make_shared<HttpPool>()),
          Chunks(AOwner.Chunks ? AOwner.Chunks : LocalChunksFor(AOwner.Descriptor)) {
        Hasher.SetAbortCheck(Aborted);
        Package.SetAbortCheck(Aborted);
    }

    // However the work ends, no transfer may write into a flight that goes:
    // the running ones are ended and waited for.
    ~TWork() {
        std::size_t running = 0;
        for (const auto& flight : Flights) {
            if (flight->Transfer) {
                Pool->Cancel(*flight->Transfer);
                ++running;
            }
        }
        while (running > 0) {
            for (auto& [flight, failure] : Owner.Inbox_->Wait(std::nullopt)) {
                flight->Transfer.reset();
                --running;
            }
        }
    }
    TWork(const TWork&) = delete;
    TWork& operator=(const TWork&) = delete;

    void Remove(const TFlight& Flight) {
        Flights.remove_if([&Flight](const auto& Held) { return Held.get() == &Flight; });
    }

    TDownloader& Owner;
    const std::function<bool()> Aborted;
    FileHasher Hasher;
    ZipReader Package;
    const bool FromPackage;
    // The entries' directories found (or made) inside the destination.
    const std::shared_ptr<DirectoriesInside> Directories;
    const std::shared_ptr<HttpPool> Pool;
    const std::shared_ptr<LocalChunks> Chunks;
    // The entries on their way, in the order they were claimed.
    std::list<std::unique_ptr<TFlight>> Flights;
};

void TDownloader::DownloadFiles() {
    std::string prefix;
    try {
        TWork work(*this);
        // One downloader clears what earlier runs left and this one will not
        // take up.
        // An offline run keeps them: they belong to the version it could not
        // fetch, which the next online run takes up.
        if (Index == 1 && !Descriptor.Offline) {
            // The list's digests are gathered only once a partial file turns
            // up: most runs find none, and the list may be long.
            std::optional<std::unordered_set<std::string_view>> listed;
            SweepPartialFiles(Descriptor.Destination, [&](const std::string& Digest) {
                if (!listed) {
                    listed = ListedDigests();
                }
                return listed->contains(Digest);
            });
        }
        bool exhausted = false;
        for (;;) {
            CheckTerminated();
            while (!exhausted && work.Flights.size() < InFlightLimit(work)) {
                const TFileEntry* entry = ClaimNextEntry();
                if (entry == nullptr) {
                    exhausted = true;
                    break;
                }
                prefix = LinePrefix(Index, entry->Name);
                BringEntry(work, *entry, prefix);
                CheckTerminated();
            }
            if (work.Flights.empty()) {
                break;
            }
            AwaitFlights(work, prefix);
        }
    } catch (const TTerminated&) {
    } catch (const std::exception& error) {
        ReportFailure(error, prefix);
    }
}

std::size_t TDownloader::InFlightLimit(const TWork& Work) const {
    if (Work.FromPackage) {
        return 1;
    }
    switch (Work.Pool->Multiplexing()) {
        case HttpPool::TMultiplexing::mxStreams:
            return kInFlightOverStreams;
        case HttpPool::TMultiplexing::mxSerial:
            return kInFlightOverHttp11;
        case HttpPool::TMultiplexing::mxUnknown:
            break;
    }
    return 1;
}

std::unordered_set<std::string_view> TDownloader::ListedDigests() const {
    std::unordered_set<std::string_view> digests;
    for (int i = 0; i < Descriptor.FileCount(); ++i) {
        digests.insert(Descriptor.GetFileEntry(i).Digest());
    }
    return digests;
}

void TDownloader::CheckTerminated() const {
    if (Thread_->IsTerminated()) {
        throw TTerminated();
    }
}

std::string TDownloader::LocalPathOf(const TFileEntry& Entry) const {
    // Descriptor names come from outside: none may reach beyond the
    // destination, and nothing is written before that is known.
    if (!IsSafeMemberName(Entry.Name)) {
        throw QevaError("Refused file name: it reaches outside the destination directory.");
    }
    // A device name would send the fetched bytes to a device and read
    // "its" contents from one: refused before anything is opened.
    if (NamesDevice(Entry.Name)) {
        throw QevaError("Refused file name: it names a device.");
    }
    const std::string name(WithoutLeadingSeparators(Entry.Name));
    if (IsLauncherOwnFile(name, Descriptor.App)) {
        throw QevaError("Refused file name: it is one of the launcher's own files.");
    }
    return ToNativeSeparators(JoinPath(Descriptor.Destination, name));
}

void TDownloader::BringEntry(TWork& Work, const TFileEntry& Entry, std::string& Prefix) {
    const std::string localPath = LocalPathOf(Entry);
    // Also before the local copy is read: a planted directory link must not
    // lead the hash, nor the write, elsewhere. Once per directory and run:
    // resolving every component of the path again for each of its files
    // would cost more than hashing small files.
    Work.Directories->Ensure(DirectoryPart(localPath));

    // A link at the local path is never followed: it counts as missing and
    // the fetched file replaces it.
    if (const std::optional<std::string> digest =
            LocalDigest(Work.Hasher, localPath, Entry.DigestKind())) {
        if (LocalCopyMatches(Entry, *digest)) {
            ApplyFileMode(localPath, Entry.Chmod);
            FinishEntry(Work, Entry, localPath, false, TProgressKind::pkSkipped,
                        Prefix + " Hash Matched. Skip.");
            return;
        }
        if (Descriptor.Offline) {
            ReportWithLine({TProgressKind::pkMissing, Entry.Size, {}, {}, {}},
                           Prefix + " Hash does not match; it cannot be fetched offline.");
            return;
        }
        // The installed copy stays until the switch replaces it.
        Prefix += kRedownloadWarning;
    } else if (Descriptor.Offline) {
        ReportWithLine({TProgressKind::pkMissing, Entry.Size, {}, {}, {}},
                       Prefix + " Missing; it cannot be fetched offline.");
        return;
    }

    // Verified files wait in the staging place for the switch.
    const std::string stagedPath = StagedPathFor(Descriptor.Destination, Entry.Name);
    Work.Directories->Ensure(DirectoryPart(stagedPath));
    if (StagedCopyMatches(Work, Entry, stagedPath)) {
        FinishEntry(Work, Entry, stagedPath, true, TProgressKind::pkFetched, Prefix);
        return;
    }

    if (!Work.FromPackage) {
        if (Entry.HasChunkIndex() && Work.Chunks->HasCandidates() &&
            FetchByChunks(Work, Entry, Prefix, stagedPath)) {
            return;
        }
        BeginFetch(Work, Entry, Prefix, stagedPath);
        return;
    }

    // Written under a temporary name, and given the staged name only once
    // verified: an unverified file never carries a name that a later run
    // would trust.
    StagedFile staged(stagedPath);
    const std::string digest = FetchEntry(Work, Entry, staged);
    CheckTerminated();
    if (digest != Entry.Digest()) {
        throw QevaError("New fetched file hash does not match.");
    }
    staged.Commit(Entry.Chmod);
    FinishEntry(Work, Entry, stagedPath, true, TProgressKind::pkFetched, Prefix);
}

bool TDownloader::StagedCopyMatches(TWork& Work, const TFileEntry& Entry,
                                    const std::string& StagedPath) {
    const std::optional<std::string> digest =
        LocalDigest(Work.Hasher, StagedPath, Entry.DigestKind());
    CheckTerminated();
    if (!digest) {
        return false;
    }
    if (*digest == Entry.Digest()) {
        return true;
    }
    // Staged for another version.
    DeleteFileByName(StagedPath);
    return false;
}

bool TDownloader::LocalCopyMatches(const TFileEntry& Entry, const std::string& Digest) {
    CheckTerminated();
    if (Digest == Entry.Digest()) {
        return true;
    }
    if (Descriptor.Optimistic) {
        // The installed file stays (it may be the one the version that
        // worked needs); the mark makes the next run verify, and fetch,
        // before it starts anything.
        EnsureDirectoryInside(Descriptor.Destination, UpdateDirEntry(Descriptor.Destination, ""));
        OutputFile mark;
        mark.CreateNew(UpdateDirEntry(Descriptor.Destination, VerifyFirstMarkName()));
        throw QevaError(
            "ERROR: Hash does not match. Killing the process. Please run Launcher again.");
    }
    return false;
}

// Returns the digest text (of the entry's kind) of what was written.
std::string TDownloader::FetchEntry(TWork& Work, const TFileEntry& Entry, StagedFile& Staged) {
    HashContext digest(Entry.DigestKind());
    if (!Work.Package.ReadMember(ToForwardSlashes(Entry.Name), Entry.Size,
                                 [&](const char* Data, std::size_t Size) {
                                     digest.Update(Data, Size);
                                     Staged.Write(Data, Size);
                                 })) {
        throw QevaError("Unable to fetch.");
    }
    return digest.FinalHex();
}

bool TDownloader::FetchByChunks(TWork& Work, const TFileEntry& Entry, const std::string& Prefix,
                                const std::string& StagedPath) {
    const std::string line = LinePrefix(Index, Entry.Name);
    ChunkedFetch fetch({Entry, ListedFileUrl(Descriptor.Base, Entry.Name),
                        ListedFileUrl(Descriptor.Base, Entry.Chunks), StagedPath, Work.Pool,
                        Work.Chunks, Work.Aborted, RetryDelays,
                        [&line](const std::string& Text) { Log.Add(line + ": " + Text); }});
    {
        std::lock_guard lock(ChunkedMutex_);
        Chunked_ = &fetch;
    }
    struct TForget {
        TDownloader& Owner;
        ~TForget() {
            std::lock_guard lock(Owner.ChunkedMutex_);
            Owner.Chunked_ = nullptr;
        }
    } forget{*this};
    CheckTerminated();
    TChunkedResult result;
    try {
        result = fetch.Run(Work.Hasher);
    } catch (const EChunkedFallback& error) {
        Log.Add(line + ": " + error.what() + " Fetching the whole file.");
        return false;
    }
    Log.Add(line + ": " + ReuseSummary(result.Reused, result.Fetched, Entry.Size));
    TReportProgressData data{TProgressKind::pkFetched, Entry.Size, {}, {}, {}};
    data.ByChunks = true;
    data.Reused = result.Reused;
    data.Fetched = result.Fetched;
    FinishEntry(Work, Entry, StagedPath, true, TProgressKind::pkFetched, Prefix, std::move(data));
    return true;
}

void TDownloader::BeginFetch(TWork& Work, const TFileEntry& Entry, const std::string& Prefix,
                             const std::string& LocalPath) {
    const std::string url = ListedFileUrl(Descriptor.Base, Entry.Name);
    TFlight& flight =
        *Work.Flights.emplace_back(std::make_unique<TFlight>(Entry, Prefix, LocalPath, url));
    flight.Continued = flight.Partial.Open(Work.Aborted) > 0;
    Request(Work, flight);
}

void TDownloader::Request(TWork& Work, TFlight& Flight) {
    const std::uint64_t from = Flight.Partial.Length();
    if (from > 0 && from == static_cast<std::uint64_t>(Flight.Entry.Size)) {
        // All there already; the digest decides.
        Flight.Continued = true;
        Land(Work, Flight, nullptr);
        return;
    }
    TFlight* flight = &Flight;
    TInbox* inbox = Inbox_.get();
    // The callbacks run on the pool's thread; the flight stays until its end
    // has been taken from the inbox.
    Flight.Transfer = Work.Pool->Start(
        Flight.Url, from, TBodyLimit::Exactly(Flight.Entry.Size),
        [flight, from](std::uint64_t Offset) {
            // A server that answers with the whole file makes it start over.
            if (Offset == 0 && from > 0) {
                flight->Partial.Restart();
            }
            flight->Continued = Offset > 0;
        },
        [flight](const char* Data, std::size_t Size) { flight->Partial.Write(Data, Size); },
        [inbox, flight](std::exception_ptr Failure) { inbox->Post(flight, std::move(Failure)); });
}

void TDownloader::AwaitFlights(TWork& Work, std::string& Prefix) {
    std::optional<Clock::time_point> due;
    for (const auto& flight : Work.Flights) {
        if (flight->RetryAt && (!due || *flight->RetryAt < *due)) {
            due = flight->RetryAt;
        }
    }
    // Until the server has answered anyone, the answer that allows more in
    // flight may come to another downloader: look again now and then.
    if (Work.Pool->Multiplexing() == HttpPool::TMultiplexing::mxUnknown) {
        const auto soon = Clock::now() + kLookAgain;
        due = due ? std::min(*due, soon) : soon;
    }
    auto arrived = Inbox_->Wait(due);
    for (auto& [flight, failure] : arrived) {
        flight->Transfer.reset();
    }
    CheckTerminated();
    for (auto& [flight, failure] : arrived) {
        Prefix = flight->Prefix;
        Land(Work, *flight, failure);
    }
    const auto now = Clock::now();
    std::vector<TFlight*> again;
    for (const auto& flight : Work.Flights) {
        if (flight->RetryAt && *flight->RetryAt <= now) {
            flight->RetryAt.reset();
            again.push_back(flight.get());
        }
    }
    for (TFlight* flight : again) {
        Prefix = flight->Prefix;
        Request(Work, *flight);
    }
}

void TDownloader::Land(TWork& Work, TFlight& Flight, const std::exception_ptr& Failure) {
    try {
        if (Failure) {
            std::rethrow_exception(Failure);
        }
        CheckTerminated();
        if (Flight.Partial.FinalHex(Work.Hasher) == Flight.Entry.Digest()) {
            Flight.Partial.Commit(Flight.Entry.Chmod);
            FinishEntry(Work, Flight.Entry, Flight.LocalPath, true, TProgressKind::pkFetched,
                        Flight.Prefix);
            Work.Remove(Flight);
            return;
        }
        if (!Flight.Continued) {
            Flight.Partial.Discard();
            throw QevaError("New fetched file hash does not match.");
        }
        // Bytes kept from before may be what spoilt it: once more, whole.
    } catch (const EHttpRangeMismatch&) {
        // Not the part that was asked for: the whole file instead.
    } catch (const EHttpTransient& error) {
        if (Flight.Retries == RetryDelays.size() || Thread_->IsTerminated()) {
            throw;
        }
        // The file and its digest hold what arrived: the next try goes on
        // from there.
        ScheduleRetry(Flight, error);
        return;
    }
    Flight.Continued = false;
    Flight.Partial.Restart();
    Request(Work, Flight);
}

void TDownloader::ScheduleRetry(TFlight& Flight, const std::exception& Cause) {
    const std::size_t retry = Flight.Retries++;
    Log.Add(LinePrefix(Index, Flight.Entry.Name) + ": retrying (" + std::to_string(retry + 1) +
            " of " + std::to_string(RetryDelays.size()) + ") after " + Cause.what());
    // From three quarters to five quarters of the planned pause.
    const auto planned = RetryDelays[retry].count();
    const auto jitter = static_cast<long long>(SecureRandom63() % 1001);
    Flight.RetryAt =
        Clock::now() + std::chrono::milliseconds(planned * 3 / 4 + planned * jitter / 2000);
}

void TDownloader::FinishEntry(TWork& Work, const TFileEntry& Entry, const std::string& Path,
                              bool Staged, TProgressKind Kind, std::string Line,
                              TReportProgressData Data) {
    TReportProgressData data = std::move(Data);
    data.Kind = Kind;
    data.Size = Entry.Size;
    if (Staged) {
        data.Staged.emplace_back(WithoutLeadingSeparators(Entry.Name));
    }
    if (Entry.UnpackJreIf == GetPlatform()) {
        if (Descriptor.Offline) {
            // The installed version's own archive restores its own members:
            // a repair, not an update, and nothing is staged while offline.
            UnpackChangedEntries(Path, Descriptor.Destination, Work.Aborted);
        } else {
            TUnpackResult unpacked =
                UnpackChangedEntriesInto(Path, Descriptor.Destination,
                                         StagedPathFor(Descriptor.Destination, ""), Work.Aborted);
            data.Staged.insert(data.Staged.end(), unpacked.Extracted.begin(),
                               unpacked.Extracted.end());
            data.Unpacked = std::move(unpacked.Payload);
        }
    }
    ReportWithLine(std::move(data), std::move(Line));
}

void TDownloader::ReportFailure(const std::exception& Error, const std::string& Prefix) {
    // A transfer, hash or extraction stopped by Terminate ends as silently
    // as a check point.
    if ((dynamic_cast<const EHttpAborted*>(&Error) != nullptr ||
         dynamic_cast<const EAborted*>(&Error) != nullptr) &&
        Thread_->IsTerminated()) {
        return;
    }
    const std::string name = NameOfPrefix(Prefix);
    ReportWithLine(
        {TProgressKind::pkFailed, 0, {}, {}, (name.empty() ? "" : name + ": ") + Error.what()},
        Prefix + "\r\n ^ FAILED: " + Error.what());
}

}  // namespace qeva
