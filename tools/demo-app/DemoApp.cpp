// The demo application that the launcher downloads and starts: it says that
// it started (on its output, which the launcher logs, and in a marker file
// for the demo script), then ends after a few seconds.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    const auto started = std::chrono::system_clock::now().time_since_epoch();
    std::string marker;
    int seconds = 3;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--marker") == 0) {
            marker = argv[i + 1];
        } else if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::stoi(argv[i + 1]);
        }
    }
    std::printf("Qeva demo application started.\n");
    std::fflush(stdout);
    if (!marker.empty()) {
        std::ofstream(marker, std::ios::trunc)
            << std::chrono::duration_cast<std::chrono::nanoseconds>(started).count() << "\n";
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
}
