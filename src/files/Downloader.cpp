#include "files/Downloader.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "core/Logger.h"
#include "core/MainThread.h"
#include "descriptor/Descriptor.h"
#include "files/FileHash.h"
#include "files/FileIo.h"
#include "files/Package.h"
#include "files/SafeWrite.h"
#include "files/Unpack.h"
#include "files/ZipReader.h"
#include "util/HttpClient.h"
#include "util/Locations.h"
#include "util/OwnFiles.h"
#include "util/Platform.h"
#include "util/Sha1.h"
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

std::string JoinPath(const std::string& Directory, const std::string& Name) {
    std::string path = Directory;
    if (!path.empty() && path.back() != '\\' && path.back() != '/') {
        path += '\\';
    }
    path.append(Name);
    return path;
}

// GETs Url into a staged file, writing in large blocks and hashing the body
// on the way, so that the file need not be read back. Returns the SHA-1 text
// of what was written; the caller moves the file into place once that text
// matched.
std::string FetchToFile(HttpClient& Client, const std::string& Url, StagedFile& File,
                        std::vector<char>& Buffer, std::int64_t DeclaredSize) {
    Sha1 digest;
    std::size_t used = 0;
    const auto flush = [&] {
        File.Write(Buffer.data(), used);
        used = 0;
    };
    Client.Get(Url, TBodyLimit::Exactly(DeclaredSize), [&](const char* Data, std::size_t Size) {
        digest.Update(Data, Size);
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
    flush();
    return digest.FinalHex();
}

std::string DirectoryPart(const std::string& Path) {
    std::size_t cut = Path.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : Path.substr(0, cut);
}

}  // namespace

TDownloader::TDownloader(TDescriptor& ADescriptor, TPackage& APackage, int AIndex)
    : TWorker([this] { DownloadFiles(); }),
      Index(AIndex),
      Descriptor(ADescriptor),
      Package(APackage) {}

// A running worker uses the members (and the thread itself): wait for it first.
TDownloader::~TDownloader() {
    Thread->TerminateAndWait();
}

void TDownloader::Start() {
    Thread->Start();
}

void TDownloader::Terminate() {
    Thread->Terminate();
}

void TDownloader::ClaimNextEntry() {
    CheckMainThread();
    Current = nullptr;
    for (int i = 0; i < Descriptor.FileCount(); ++i) {
        TFileEntry& entry = Descriptor.GetFileEntry(i);
        if (!entry.Claimed) {
            entry.Claimed = true;
            Current = &entry;
            break;
        }
    }
}

void TDownloader::ReportProgress(TProgressKind Kind, std::int64_t Size) {
    TReportProgressData data{Kind, Size};
    PostToMain([this, data] { NotifyProgress(data); });
}

void TDownloader::NotifyProgress(const TReportProgressData& Data) {
    CheckMainThread();
    if (OnProgress) {
        OnProgress(*this, Data.Kind, Data.Size);
    }
}

void TDownloader::DownloadFiles() {
    std::string prefix;
    try {
        const auto checkTerminated = [this] {
            if (Thread->IsTerminated()) {
                throw TTerminated();
            }
        };
        const std::function<bool()> aborted = [this] { return Thread->IsTerminated(); };
        HttpClient client;
        FileHasher hasher;
        std::vector<char> fetchBuffer(kFileBlockSize);
        client.SetAbortCheck(aborted);
        hasher.SetAbortCheck(aborted);
        ZipReader package(Package.Source, Descriptor.Destination);
        package.SetAbortCheck(aborted);
        const bool fromPackage = GetUrlType(Package.Source) == utPackage;

        while (!Thread->IsTerminated()) {
            MainQueue().Synchronize([this] { ClaimNextEntry(); });
            if (Current == nullptr) {
                break;
            }
            const TFileEntry& entry = *Current;
            prefix = LinePrefix(Index, entry.Name);
            // Descriptor names come from outside: none may reach beyond the
            // destination, and nothing is written before that is known.
            if (!IsSafeMemberName(entry.Name)) {
                throw QevaError("Refused file name: it reaches outside the destination directory.");
            }
            const std::string name(WithoutLeadingSeparators(entry.Name));
            if (IsLauncherOwnFile(name, Descriptor.App)) {
                throw QevaError("Refused file name: it is one of the launcher's own files.");
            }
            const std::string localPath =
                ToNativeSeparators(JoinPath(Descriptor.Destination, name));
            const bool unpack = entry.UnpackJreIf == GetPlatform();
            // Also before the local copy is read: a planted directory link
            // must not lead the hash, nor the write, elsewhere.
            EnsureDirectoryInside(Descriptor.Destination, DirectoryPart(localPath));

            // A link at the local path is never followed: it counts as
            // missing and the fetched file replaces it.
            if (IsPlainFile(localPath)) {
                std::string digest = hasher.Sha1(localPath);
                checkTerminated();
                if (digest == entry.Sha1) {
                    ApplyFileMode(localPath, entry.Chmod);
                    if (unpack) {
                        UnpackChangedEntries(localPath, Descriptor.Destination, aborted);
                    }
                    ReportProgress(TProgressKind::pkSkipped, entry.Size);
                    Log.Add(prefix + " Hash Matched. Skip.");
                    continue;
                }
                if (Descriptor.Optimistic) {
                    DeleteFileByName(localPath);
                    throw QevaError(
                        "ERROR: Hash does not match. Killing the process. Please run Launcher "
                        "again.");
                }
                // The stale copy stays until the verified one replaces it.
                prefix += " WARNING: Hash does not match. Re-downloading.";
            }

            // Written under a temporary name, and moved over the local path
            // only once verified: an unverified file never carries the name
            // that a later run would trust.
            StagedFile staged(localPath);
            std::string digest;
            if (fromPackage) {
                Sha1 sha1;
                if (!package.ReadMember(ToForwardSlashes(entry.Name), entry.Size,
                                        [&](const char* Data, std::size_t Size) {
                                            sha1.Update(Data, Size);
                                            staged.Write(Data, Size);
                                        })) {
                    throw QevaError("Unable to fetch.");
                }
                digest = sha1.FinalHex();
            } else {
                digest = FetchToFile(
                    client, Descriptor.Base + "/" + UrlPathEncode(ToForwardSlashes(entry.Name)),
                    staged, fetchBuffer, entry.Size);
            }
            checkTerminated();
            if (digest != entry.Sha1) {
                throw QevaError("New fetched file hash does not match.");
            }
            staged.Commit(entry.Chmod);
            if (unpack) {
                UnpackChangedEntries(localPath, Descriptor.Destination, aborted);
            }
            Log.Add(prefix);
            ReportProgress(TProgressKind::pkFetched, entry.Size);
        }
    } catch (const TTerminated&) {
    } catch (const std::exception& error) {
        // A transfer, hash or extraction stopped by Terminate ends as
        // silently as a check point.
        if ((dynamic_cast<const EHttpAborted*>(&error) != nullptr ||
             dynamic_cast<const EAborted*>(&error) != nullptr) &&
            Thread->IsTerminated()) {
            return;
        }
        Log.Add(prefix + "\r\n ^ FAILED: " + error.what());
        ReportProgress(TProgressKind::pkFailed, 0);
    }
}

}  // namespace qeva
