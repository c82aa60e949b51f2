// Measures one descriptor load (request, parse, signature and nonce checks)
// against the reference launch server on 127.0.0.1, signing per request.
//
//   qeva_bench_descriptor <private-key.pem> [loads] [file-entries]
// Prints "loads=... entries=... mean_ms=... min_ms=... max_ms=...".

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "LaunchServer.h"
#include "Signer.h"
#include "core/AsyncCallQueue.h"
#include "core/Logger.h"
#include "descriptor/Descriptor.h"
#include "util/SecureRandom.h"

namespace {

namespace fs = std::filesystem;
using namespace qeva;
using Clock = std::chrono::steady_clock;

// Entries differ in name and size but share one digest of forty 'a' characters, so the text is the
// same on every run and grows with the count: Template(2) lists lib/part-0.jar with size 1000 and
// lib/part-1.jar with size 1001.
std::string Template(int Entries) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<qeva-launch-descriptor version=\"1.0\" app=\"bench\" base=\"http://127.0.0.1/app\">\n";
    for (int i = 0; i < Entries; ++i) {
        text += "  <file name=\"lib/part-" + std::to_string(i) + ".jar\" size=\"" +
                std::to_string(1000 + i) + "\" sha1=\"" + std::string(40, 'a') + "\"/>\n";
    }
    return text + "  <launch path=\"bin/bench.exe\"/>\n</qeva-launch-descriptor>\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: qeva_bench_descriptor <private-key.pem> [loads] [file-entries]\n";
        return 2;
    }
    const int loads = argc > 2 ? std::stoi(argv[2]) : 20;
    const int entries = argc > 3 ? std::stoi(argv[3]) : 1000;
    const publish::TPrivateKey key = publish::TPrivateKey::Load(argv[1]);

    const fs::path dir = fs::temp_directory_path() / ("qeva-bench-" + Hex16(SecureRandom63()));
    fs::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before the server starts.
    std::ofstream(dir / "app.qeva.xml", std::ios::binary) << Template(entries);

    std::vector<double> millis;
    {
        publish::TServeOptions options;
        options.Directory = dir.string();
        // The callback holds key by reference, so key must outlive the server. The enclosing block
        // destroys the server before its directory is removed.
        publish::TLaunchServer server(
            options, [&key](const std::string& Document) { return SignDocument(Document, key); });
        server.Start();
        const std::string link =
            "qeva-launcher://127.0.0.1:" + std::to_string(server.Port()) + "/app.qeva.xml";
        for (int i = 0; i < loads; ++i) {
            // Declared outside the descriptor's block because OnDone writes through a reference to
            // it and the check after that block still reads it. Empty means the load has not
            // reported yet.
            std::optional<int> result;
            const auto start = Clock::now();
            {
                TDescriptor descriptor;
                descriptor.Source = link;
                descriptor.OnDone = [&result](TDescriptor&, int AResult) { result = AResult; };
                descriptor.Start();
                // This thread has to run the main queue itself. The 50 ms bound on the wait makes
                // the loop look at result again even when no work arrives.
                while (!result) {
                    MainQueue().WaitForWork(std::chrono::milliseconds(50));
                    MainQueue().ProcessPending();
                }
            }
            // Taken after the block closes, so the time includes building and destroying the
            // descriptor.
            millis.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (*result != 0) {
                std::cerr << "load " << i << " failed:\n" << Log.TakeText();
                return 1;
            }
            // Drops this load's messages, so a later failure prints only its own.
            Log.TakeText();
        }
    }
    fs::remove_all(dir);

    double sum = 0;
    for (double m : millis) {
        sum += m;
    }
    // A failed load returns early, so millis holds exactly one time per load here: 4, 5 and 9 ms
    // give mean 6, min 4 and max 9.
    std::cout << "loads=" << loads << " entries=" << entries << " mean_ms=" << sum / loads
              << " min_ms=" << *std::min_element(millis.begin(), millis.end())
              << " max_ms=" << *std::max_element(millis.begin(), millis.end()) << "\n";
    return 0;
}
