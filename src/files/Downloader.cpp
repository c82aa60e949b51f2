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

// GETs Url into a file created (or truncated) before the request, writing in
// large blocks and hashing the body on the way, so that the file need not be
// read back. Returns the SHA-1 text of what was written.
std::string FetchToFile(HttpClient& Client, const std::string& Url, const std::string& Path,
                        std::vector<char>& Buffer, std::int64_t DeclaredSize) {
    OutputFile file;
    file.Create(Path);
    Sha1 digest;
    std::size_t used = 0;
    const auto flush = [&] {
        file.Write(Buffer.data(), used);
        used = 0;
    };
    try {
        Client.Get(Url, TBodyLimit::Exactly(DeclaredSize), [&](const char* Data, std::size_t Size) {
            digest.Update(Data, Size);
            if (used + Size > Buffer.size()) {
                flush();
            }
            if (Size >= Buffer.size()) {
                file.Write(Data, Size);
            } else {
                std::memcpy(Buffer.data() + used, Data, Size);
                used += Size;
            }
        });
        flush();
        file.Close();
    } catch (...) {
        // What arrived stays on disk, as a plain write would have left it.
        try {
            flush();
        } catch (...) {
        }
        throw;
    }
    return digest.FinalHex();
}

std::string DirectoryPart(const std::string& Path) {
    std::size_t cut = Path.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : Path.substr(0, cut);
}

}  // namespace

TDownloader::TDownloader(TDescriptor& ADescriptor, TPackage& APackage, int AIndex)
    : Index(AIndex),
      Descriptor(ADescriptor),
      Package(APackage),
      Thread(std::make_unique<TUniversalThread>([this] { DownloadFiles(); })) {}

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
    MainQueue().Post(guard_.Token(), [this, data] { NotifyProgress(data); });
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
        HttpClient client;
        FileHasher hasher;
        std::vector<char> fetchBuffer(kFileBlockSize);
        client.SetAbortCheck([this] { return Thread->IsTerminated(); });
        ZipReader package(Package.Source, Descriptor.Destination);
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
            if (IsLauncherOwnFile(entry.Name, Descriptor.App)) {
                throw QevaError("Refused file name: it is one of the launcher's own files.");
            }
            const std::string localPath =
                ToNativeSeparators(JoinPath(Descriptor.Destination, entry.Name));
            const bool unpack = entry.UnpackJreIf == GetPlatform();

            if (platform::FileExists(localPath)) {
                std::string digest = hasher.Sha1(localPath);
                checkTerminated();
                if (digest == entry.Sha1) {
                    ApplyFileMode(localPath, entry.Chmod);
                    if (unpack) {
                        UnpackChangedEntries(localPath, Descriptor.Destination);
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
                prefix += " WARNING: Hash does not match. Re-downloading.";
                DeleteFileByName(localPath);
            }

            EnsureDirectory(DirectoryPart(localPath));
            std::string digest;
            if (fromPackage) {
                package.Extract({ToForwardSlashes(entry.Name)});
            } else {
                digest = FetchToFile(
                    client, Descriptor.Base + "/" + UrlPathEncode(ToForwardSlashes(entry.Name)),
                    localPath, fetchBuffer, entry.Size);
            }
            checkTerminated();
            if (!platform::FileExists(localPath)) {
                throw QevaError("Unable to fetch.");
            }
            if (fromPackage) {
                digest = hasher.Sha1(localPath);
                checkTerminated();
            }
            if (digest != entry.Sha1) {
                throw QevaError("New fetched file hash does not match.");
            }
            ApplyFileMode(localPath, entry.Chmod);
            if (unpack) {
                UnpackChangedEntries(localPath, Descriptor.Destination);
            }
            Log.Add(prefix);
            ReportProgress(TProgressKind::pkFetched, entry.Size);
        }
    } catch (const TTerminated&) {
    } catch (const std::exception& error) {
        // A transfer aborted by Terminate ends as silently as a check point.
        if (dynamic_cast<const EHttpAborted*>(&error) != nullptr && Thread->IsTerminated()) {
            return;
        }
        Log.Add(prefix + "\r\n ^ FAILED: " + error.what());
        ReportProgress(TProgressKind::pkFailed, 0);
    }
}

}  // namespace qeva
