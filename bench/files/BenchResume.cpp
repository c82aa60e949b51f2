// Measures what resuming a cut-off download saves: one file (256 MiB by
// default) over a link that breaks every 32 MiB, fetched once by a downloader
// that resumes (the server honours Range) and once by one that must start
// from zero after every break (the server ignores Range). The breaks fall at
// the same places of the file both ways: the k-th connection of a transfer
// ends at k times the cut, or at the file's end. The runs that a failed run
// leaves to the next one count too (a downloader gives up after three
// retries); the pauses between retries are left out, they are the same both
// ways.
//
//   qeva_bench_resume [file MiB] [cut MiB]
// Prints "seconds=... served_mib=... runs=..." for each way and the ratio.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/AsyncCallQueue.h"
#include "core/Logger.h"
#include "descriptor/Descriptor.h"
#include "files/Downloader.h"
#include "files/Package.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"
#include "util/Sha1.h"

namespace {

using namespace qeva;
using Clock = std::chrono::steady_clock;

struct TOutcome {
    double Seconds = 0;
    std::uint64_t Served = 0;
    int Runs = 0;
    bool Complete = false;
};

std::string Content(std::size_t Size) {
    std::string data(Size, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(&data[i], &state, 8);
    }
    return data;
}

TOutcome Measure(const std::shared_ptr<const std::string>& Body, std::uint64_t Cut, bool Resume) {
    test::TestHttpServer server;
    auto connections = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto served = std::make_shared<std::atomic<std::uint64_t>>(0);
    server.On("/files/big.bin", [=](const test::TRecordedRequest& Request) {
        const std::uint64_t size = Body->size();
        const std::uint64_t breaksAt = std::min(size, Cut * (connections->fetch_add(1) + 1));
        std::uint64_t from = 0;
        const std::string range = Request.Header("Range");
        if (Resume && range.rfind("bytes=", 0) == 0) {
            from = std::stoull(range.substr(6));
        }
        test::TScriptedResponse response;
        response.Headers.emplace_back("Content-Length", std::to_string(size - from));
        if (from > 0) {
            response.Status = 206;
            response.Headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                               std::to_string(size - 1) + "/" +
                                                               std::to_string(size));
        }
        const std::uint64_t end = std::max(from, breaksAt);
        response.Body = Body->substr(from, end - from);
        response.CloseAfter = end < size;
        *served += end - from;
        return response;
    });

    test::TempDir dir;
    TDescriptor descriptor;
    descriptor.Destination = (dir.Path() / "app").string();
    descriptor.Base = server.Url("/files");
    Sha1 digest;
    digest.Update(*Body);
    descriptor.Files.push_back(std::make_unique<TFileEntry>(
        "big.bin", static_cast<std::int64_t>(Body->size()), digest.FinalHex(), "", ""));
    TPackage package(descriptor);

    TOutcome outcome;
    const auto start = Clock::now();
    while (!outcome.Complete && outcome.Runs < 20) {
        ++outcome.Runs;
        descriptor.Files.back()->Claimed = false;
        TDownloader downloader(descriptor, package, 1);
        downloader.RetryDelays.fill(std::chrono::milliseconds(0));
        downloader.OnProgress = [&](TDownloader&, TProgressKind Kind, std::int64_t) {
            outcome.Complete = Kind == TProgressKind::pkFetched;
        };
        downloader.Start();
        test::PumpUntil([&] { return downloader.IsFinished(); }, std::chrono::hours(1));
        MainQueue().ProcessPending();
    }
    outcome.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    outcome.Served = *served;
    Log.TakeText();
    return outcome;
}

void Print(const char* Way, const TOutcome& Outcome) {
    std::printf("%-8s seconds=%.3f served_mib=%.0f runs=%d complete=%s\n", Way, Outcome.Seconds,
                static_cast<double>(Outcome.Served) / (1 << 20), Outcome.Runs,
                Outcome.Complete ? "yes" : "no");
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
    const std::uint64_t cutMib = argc > 2 ? std::stoull(argv[2]) : 32;
    const auto body = std::make_shared<const std::string>(Content(mib << 20));
    std::printf("file=%llu MiB, link broken every %llu MiB\n", static_cast<unsigned long long>(mib),
                static_cast<unsigned long long>(cutMib));
    const TOutcome resumed = Measure(body, cutMib << 20, true);
    Print("resume", resumed);
    const TOutcome restarted = Measure(body, cutMib << 20, false);
    Print("restart", restarted);
    std::printf("ratio restart/resume = %.2f\n", restarted.Seconds / resumed.Seconds);
    return resumed.Complete && restarted.Complete ? 0 : 1;
}
