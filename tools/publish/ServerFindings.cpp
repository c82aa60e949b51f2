// check without --dir: the listed files as the launcher fetches them, with
// its own URLs, connections and bounds.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "FileFindings.h"
#include "descriptor/OfflineRecord.h"
#include "util/HttpPool.h"
#include "util/Paths.h"
#include "util/Sha1.h"
#include "util/UrlType.h"

namespace qeva::publish {

namespace {

// A few transfers at once keep a server busy without looking like a flood.
constexpr std::size_t kFetchesAtOnce = 6;

// The URL as it may be printed: no "user:password@" of the base.
std::string WithoutUserinfo(const std::string& Url) {
    const std::size_t scheme = Url.find("://");
    if (scheme == std::string::npos) {
        return Url;
    }
    const std::size_t host = scheme + 3;
    const std::size_t authorityEnd = std::min(Url.find_first_of("/?#", host), Url.size());
    const std::size_t at = Url.rfind('@', authorityEnd);
    if (at == std::string::npos || at < host) {
        return Url;
    }
    return Url.substr(0, host) + Url.substr(at + 1);
}

std::string FailureText(const std::exception_ptr& Failure, const std::string& ShownUrl) {
    try {
        std::rethrow_exception(Failure);
    } catch (const EHttpBodySize& error) {
        return "wrong size at " + ShownUrl + ": " + error.what();
    } catch (const std::exception& error) {
        return "not fetched from " + ShownUrl + ": " + error.what();
    }
}

// The pool's requests, at most kFetchesAtOnce of them running.
class TBoundedFetches {
  public:
    using TStart = std::function<void(HttpPool& Pool, HttpPool::TDoneEvent Done)>;

    ~TBoundedFetches() { WaitForAll(); }

    // Waits for a free place, then starts the request; OnDone comes once,
    // on the pool's thread, also when the pool did not take the request.
    void Add(const TStart& Start, const HttpPool::TDoneEvent& OnDone) {
        {
            std::unique_lock lock(Lock_);
            Ended_.wait(lock, [this] { return Running_ < kFetchesAtOnce; });
            ++Running_;
        }
        try {
            Start(Pool_, [this, OnDone](std::exception_ptr Failure) {
                OnDone(Failure);
                End();
            });
        } catch (...) {
            OnDone(std::current_exception());
            End();
        }
    }

    void WaitForAll() {
        std::unique_lock lock(Lock_);
        Ended_.wait(lock, [this] { return Running_ == 0; });
    }

  private:
    void End() {
        {
            const std::lock_guard lock(Lock_);
            --Running_;
        }
        Ended_.notify_all();
    }

    std::mutex Lock_;
    std::condition_variable Ended_;
    std::size_t Running_ = 0;
    HttpPool Pool_;  // last: its requests end before the counter goes
};

// The digests of one file's body as it arrives.
struct TStreamedFile {
    Sha1 Digest;
    Sha256 Digest256;
    std::int64_t Size = 0;
};

void FetchFile(TBoundedFetches& Fetches, const std::string& Base, const TListedFile& File,
               TFileFinding& Found) {
    const std::string url = ListedFileUrl(Base, File.Name);
    Found.Where = "at " + WithoutUserinfo(url);
    auto body = std::make_shared<TStreamedFile>();
    const std::int64_t size = File.Entry->Size;
    Fetches.Add(
        [url, size, body](HttpPool& Pool, HttpPool::TDoneEvent Done) {
            // The pool ends a body that breaks the listed size before it
            // reaches the digests.
            Pool.Start(
                url, 0, TBodyLimit::Exactly(size), [](std::uint64_t) {},
                [body](const char* Data, std::size_t Size) {
                    body->Digest.Update(Data, Size);
                    body->Digest256.Update(Data, Size);
                    body->Size += static_cast<std::int64_t>(Size);
                },
                std::move(Done));
        },
        [&Found, body, shown = WithoutUserinfo(url)](std::exception_ptr Failure) {
            if (Failure) {
                Found.Failure = FailureText(Failure, shown);
                return;
            }
            Found.Size = body->Size;
            Found.Sha1 = body->Digest.FinalHex();
            Found.Sha256 = body->Digest256.FinalHex();
        });
}

void FetchHead(TBoundedFetches& Fetches, const std::string& Base, const TFileEntry& Entry,
               THeadFinding& Found) {
    Found.Name = ToForwardSlashes(Entry.Chunks);
    const std::string url = ListedFileUrl(Base, Found.Name);
    Found.Where = "at " + WithoutUserinfo(url);
    // HasChunkIndex bounds the head to the largest descriptor; the pool takes
    // exactly the bytes asked for.
    const auto last = static_cast<std::uint64_t>(ParseDecimal(Entry.ChunksHead).value_or(1)) - 1;
    Fetches.Add(
        [url, last, &Found](HttpPool& Pool, HttpPool::TDoneEvent Done) {
            Pool.StartPart(
                url, 0, last,
                [&Found](const char* Data, std::size_t Size) { Found.Bytes.append(Data, Size); },
                std::move(Done));
        },
        [&Found, shown = WithoutUserinfo(url)](std::exception_ptr Failure) {
            if (Failure) {
                Found.Failure = FailureText(Failure, shown);
            }
        });
}

}  // namespace

TFindings FindOnServer(const std::string& Base, const std::vector<TListedFile>& Files) {
    TFindings findings;
    findings.Files.resize(Files.size());
    findings.Heads.resize(Files.size());
    TBoundedFetches fetches;
    for (std::size_t i = 0; i < Files.size(); ++i) {
        FetchFile(fetches, Base, Files[i], findings.Files[i]);
        if (Files[i].Entry->HasChunkIndex()) {
            FetchHead(fetches, Base, *Files[i].Entry, findings.Heads[i].emplace());
        }
    }
    fetches.WaitForAll();
    return findings;
}

}  // namespace qeva::publish
