// Measures what watching a running application costs the launcher: an
// optimistic launch of a program that sleeps is watched for five seconds,
// and the launcher's CPU time over that span is printed as a share of one
// core.
//
//   qeva_bench_launch <program that sleeps when given sleep=MS>
// Prints "watch_seconds=... cpu_seconds=... core_percent=... result=1" (the
// application is killed at the end, which reports 1).

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "CpuTime.h"
#include "core/AsyncCallQueue.h"
#include "descriptor/Descriptor.h"
#include "launch/Launcher.h"
#include "util/Platform.h"

namespace fs = std::filesystem;

namespace {

std::string Utf8(const fs::path& Path) {
    std::u8string text = Path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qeva_bench_launch <child program>\n");
        return 2;
    }
    fs::path child = fs::absolute(argv[1]);
    fs::path destination = fs::temp_directory_path() / "qeva-bench-launch";
    fs::create_directories(destination);

    int result = -1;
    double cpuSeconds = 0;
    double wallSeconds = 0;
    {
        qeva::TDescriptor descriptor;
        descriptor.Destination = Utf8(destination);
        descriptor.App = "bench";
        descriptor.LaunchPath =
            std::string(1, qeva::platform::NativeSeparator()) + Utf8(child.filename());
        fs::copy_file(child, destination / child.filename(), fs::copy_options::overwrite_existing);
        descriptor.LaunchArgs = {"sleep=30000"};

        qeva::TLauncher launcher(descriptor);
        launcher.OnDone = [&](qeva::TLauncher&, int AResult) { result = AResult; };
        launcher.Start(true);
        // Let the start itself pass; only the watch is measured.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));

        double cpuBefore = qeva::bench::ProcessCpuSeconds();
        auto wallBefore = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        cpuSeconds = qeva::bench::ProcessCpuSeconds() - cpuBefore;
        wallSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();

        launcher.Stop(true);
        while (result < 0) {
            qeva::MainQueue().WaitForWork(std::chrono::milliseconds(100));
            qeva::MainQueue().ProcessPending();
        }
    }
    std::error_code ignored;
    fs::remove_all(destination, ignored);

    std::printf("watch_seconds=%.2f cpu_seconds=%.4f core_percent=%.3f result=%d\n", wallSeconds,
                cpuSeconds, 100.0 * cpuSeconds / wallSeconds, result);
    return 0;
}
