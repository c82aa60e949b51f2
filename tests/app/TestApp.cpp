// Stands in for a launched application: prints that it started, sleeps for
// --sleep-ms milliseconds and exits with --exit-code.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
    long sleepMs = 0;
    int exitCode = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--sleep-ms") == 0) {
            sleepMs = std::strtol(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--exit-code") == 0) {
            exitCode = static_cast<int>(std::strtol(argv[i + 1], nullptr, 10));
        }
    }
    std::printf("application started\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    return exitCode;
}
