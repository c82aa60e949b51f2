#include "files/Downloader.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/Logger.h"
#include "core/MainThread.h"
#include "descriptor/Descriptor.h"
#include "files/FileHash.h"
#include "files/Package.h"
#include "files/PartialFile.h"
#include "files/Unpack.h"
#include "files/ZipReader.h"
#include "util/FileIo.h"
#include "util/HashContext.h"
#include "util/HttpClient.h"
#include "util/Locations.h"
#include "util/OwnFiles.h"
#include "util/Paths.h"
#include "util/SecureRandom.h"
#include "util/UrlType.h"

namespace qeva {

namespace {

// Signals that the worker was told to stop; it ends without a word.
struct TTerminated {};

std::string LinePrefix(int Index, const std::string& Name) {
    char number[16];
    std::snprintf(number, sizeof number, "#%.2d ", Index);
    std::string prefix(number);
    prefix.append(Name);
    return prefix;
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

// GETs what Url holds beyond what File already has, writing in large blocks;
// File hashes on the way, so that nothing need be read back. A server that
// answers with the whole file makes File start over; Continued tells whether
// File still holds bytes of an earlier try. What arrived before a failure stays
// in File for the next try.
void FetchRest(HttpClient& Client, const std::string& Url, PartialFile& File,
               std::vector<char>& Buffer, std::int64_t DeclaredSize, bool& Continued) {
    const std::uint64_t from = File.Length();
    if (from > 0 && from == static_cast<std::uint64_t>(DeclaredSize)) {
        // All there already; the digest decides.
        Continued = true;
        return;
    }
    std::size_t used = 0;
    const auto flush = [&] {
        const std::size_t pending = used;
        used = 0;
        File.Write(Buffer.data(), pending);
    };
    const auto onStart = [&](std::uint64_t Offset) {
        if (Offset == 0 && from > 0) {
            File.Restart();
        }
        Continued = Offset > 0;
    };
    try {
        Client.GetFrom(Url, from, TBodyLimit::Exactly(DeclaredSize), onStart,
                       [&](const char* Data, std::size_t Size) {
                           if (used + Size > Buffer.size()) {
                               flush();
                           }
                           if (Size >= Buffer.size()) {
                               File.Write(Data, Size);
                           } else {
                               std::memcpy(Buffer.data() + used, Data, Size);
                               used += Size;
                           }
                       });
    } catch (...) {
        try {
            flush();
        } catch (...) {
            // The transfer's own failure is the one to report.
        }
        throw;
    }
    flush();
}

}  // namespace

TDownloader::TDownloader(TDescriptor& ADescriptor, TPackage& APackage, int AIndex)
    : TWorker([this] { DownloadFiles(); }),
      Index(AIndex),
      Descriptor(ADescriptor),
      Package(APackage) {}

// A running worker uses the members (and the thread itself): wait for it first.
TDownloader::~TDownloader() {
    Thread_->TerminateAndWait();
}

void TDownloader::Start() {
    Thread_->Start();
}

void TDownloader::Terminate() {
    Thread_->Terminate();
}

void TDownloader::ClaimNextEntry() {
    Current = nullptr;
    // Every entry before NextClaim_ is taken: this downloader took the one
    // just before it as the first free one, and a claim is never given back.
    for (int i = NextClaim_; i < Descriptor.FileCount(); ++i) {
        TFileEntry& entry = Descriptor.GetFileEntry(i);
        std::atomic_ref<bool> claimed(entry.Claimed);
        // The exchange is the claim: of two downloaders reaching the same
        // free entry, one takes it and the other goes on to the next.
        if (!claimed.load(std::memory_order_relaxed) && !claimed.exchange(true)) {
            Current = &entry;
            NextClaim_ = i + 1;
            return;
        }
    }
    NextClaim_ = Descriptor.FileCount();
}

void TDownloader::ReportWithLine(TProgressKind Kind, std::int64_t Size, std::string Line) {
    const TReportProgressData data{Kind, Size};
    // A skip has always been reported before its line, a fetch and a
    // failure after it; readers of the log and the progress follow that
    // order. The line outlives this object, the event does not.
    Log.AddWithEvent(
        std::move(Line), PostToken(), [this, data] { NotifyProgress(data); },
        Kind == TProgressKind::pkSkipped);
}

void TDownloader::NotifyProgress(const TReportProgressData& Data) {
    CheckMainThread();
    if (OnProgress) {
        OnProgress(*this, Data.Kind, Data.Size);
    }
}

// What one run of the worker holds across its entries.
struct TDownloader::TWork {
    explicit TWork(TDownloader& Owner)
        : Aborted([&Owner] { return Owner.Thread_->IsTerminated(); }),
          Package(Owner.Package.Source, Owner.Descriptor.Destination),
          FromPackage(GetUrlType(Owner.Package.Source) == utPackage),
          Directories(Owner.Directories
                          ? Owner.Directories
                          : std::make_shared<DirectoriesInside>(Owner.Descriptor.Destination)) {
        Client.SetAbortCheck(Aborted);
        Hasher.SetAbortCheck(Aborted);
        Package.SetAbortCheck(Aborted);
    }

    const std::function<bool()> Aborted;
    HttpClient Client;
    FileHasher Hasher;
    // Made at the first fetch: a run that only checks needs none.
    std::vector<char> FetchBuffer;
    ZipReader Package;
    const bool FromPackage;
    // The entries' directories found (or made) inside the destination.
    const std::shared_ptr<DirectoriesInside> Directories;
};

void TDownloader::DownloadFiles() {
    std::string prefix;
    try {
        TWork work(*this);
        // One downloader clears what earlier runs left and this one will not
        // take up.
        if (Index == 1) {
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
        while (!Thread_->IsTerminated()) {
            ClaimNextEntry();
            if (Current == nullptr) {
                break;
            }
            prefix = LinePrefix(Index, Current->Name);
            BringEntry(work, *Current, prefix);
        }
    } catch (const TTerminated&) {
    } catch (const std::exception& error) {
        ReportFailure(error, prefix);
    }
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
        if (LocalCopyMatches(Entry, *digest, localPath)) {
            ApplyFileMode(localPath, Entry.Chmod);
            FinishEntry(Work, Entry, localPath, TProgressKind::pkSkipped,
                        Prefix + " Hash Matched. Skip.");
            return;
        }
        if (Descriptor.Offline) {
            ReportWithLine(TProgressKind::pkMissing, Entry.Size,
                           Prefix + " Hash does not match; it cannot be fetched offline.");
            return;
        }
        // The stale copy stays until the verified one replaces it.
        Prefix += " WARNING: Hash does not match. Re-downloading.";
    } else if (Descriptor.Offline) {
        ReportWithLine(TProgressKind::pkMissing, Entry.Size,
                       Prefix + " Missing; it cannot be fetched offline.");
        return;
    }

    if (!Work.FromPackage) {
        FetchOverHttp(Work, Entry, localPath);
        FinishEntry(Work, Entry, localPath, TProgressKind::pkFetched, Prefix);
        return;
    }

    // Written under a temporary name, and moved over the local path only
    // once verified: an unverified file never carries the name that a later
    // run would trust.
    StagedFile staged(localPath);
    const std::string digest = FetchEntry(Work, Entry, staged);
    CheckTerminated();
    if (digest != Entry.Digest()) {
        throw QevaError("New fetched file hash does not match.");
    }
    staged.Commit(Entry.Chmod);
    FinishEntry(Work, Entry, localPath, TProgressKind::pkFetched, Prefix);
}

bool TDownloader::LocalCopyMatches(const TFileEntry& Entry, const std::string& Digest,
                                   const std::string& LocalPath) {
    CheckTerminated();
    if (Digest == Entry.Digest()) {
        return true;
    }
    if (Descriptor.Optimistic) {
        DeleteFileByName(LocalPath);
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

void TDownloader::FetchOverHttp(TWork& Work, const TFileEntry& Entry,
                                const std::string& LocalPath) {
    const std::string url = Descriptor.Base + "/" + UrlPathEncode(ToForwardSlashes(Entry.Name));
    // Under a name of its own until verified, as every fetched file; the
    // name records what the bytes are meant to become, so that they can be
    // taken up again after a break.
    PartialFile partial(LocalPath, Entry.Digest(), Entry.DigestKind(), Entry.Size);
    Work.FetchBuffer.resize(kFileBlockSize);
    bool continued = partial.Open(Work.Aborted) > 0;
    for (std::size_t retry = 0;;) {
        try {
            FetchRest(Work.Client, url, partial, Work.FetchBuffer, Entry.Size, continued);
            CheckTerminated();
            if (partial.FinalHex() == Entry.Digest()) {
                break;
            }
            if (!continued) {
                partial.Discard();
                throw QevaError("New fetched file hash does not match.");
            }
            // Bytes kept from before may be what spoilt it: once more, whole.
        } catch (const EHttpRangeMismatch&) {
            // Not the part that was asked for: the whole file instead.
        } catch (const EHttpTransient& error) {
            if (retry == RetryDelays.size() || Thread_->IsTerminated()) {
                throw;
            }
            // The file and its digest hold what arrived: the next try goes
            // on from there.
            PauseBeforeRetry(Entry, retry++, error);
            continue;
        }
        continued = false;
        partial.Restart();
    }
    partial.Commit(Entry.Chmod);
}

void TDownloader::PauseBeforeRetry(const TFileEntry& Entry, std::size_t Retry,
                                   const std::exception& Cause) {
    Log.Add(LinePrefix(Index, Entry.Name) + ": retrying (" + std::to_string(Retry + 1) + " of " +
            std::to_string(RetryDelays.size()) + ") after " + Cause.what());
    // From three quarters to five quarters of the planned pause.
    const auto planned = RetryDelays[Retry].count();
    const auto jitter = static_cast<long long>(SecureRandom63() % 1001);
    const std::chrono::milliseconds pause(planned * 3 / 4 + planned * jitter / 2000);
    if (Thread_->WaitForTerminate(pause)) {
        throw TTerminated();
    }
}

void TDownloader::FinishEntry(TWork& Work, const TFileEntry& Entry, const std::string& LocalPath,
                              TProgressKind Kind, std::string Line) {
    if (Entry.UnpackJreIf == GetPlatform()) {
        UnpackChangedEntries(LocalPath, Descriptor.Destination, Work.Aborted);
    }
    ReportWithLine(Kind, Entry.Size, std::move(Line));
}

void TDownloader::ReportFailure(const std::exception& Error, const std::string& Prefix) {
    // A transfer, hash or extraction stopped by Terminate ends as silently
    // as a check point.
    if ((dynamic_cast<const EHttpAborted*>(&Error) != nullptr ||
         dynamic_cast<const EAborted*>(&Error) != nullptr) &&
        Thread_->IsTerminated()) {
        return;
    }
    ReportWithLine(TProgressKind::pkFailed, 0, Prefix + "\r\n ^ FAILED: " + Error.what());
}

}  // namespace qeva
