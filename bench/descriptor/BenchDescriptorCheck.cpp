// Time of a descriptor's own work on a large application's document, without
// the network: the parse with its canonical digest, the signature check, and
// the whole load of the document from a local file (read, parse, digest,
// check, result posted to the main thread).
//
//   qeva_bench_descriptor_check [entries] [rounds]
// Signs with the private key of the built-in public key; without one the
// signature check fails and the load row is left out. Prints one line per
// figure: the best and the mean of the rounds, wall and process CPU time.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Signer.h"
#include "core/AsyncCallQueue.h"
#include "core/Logger.h"
#include "descriptor/Descriptor.h"
#include "descriptor/Signature.h"
#include "util/SecureRandom.h"

namespace {

namespace fs = std::filesystem;
using namespace qeva;
using Clock = std::chrono::steady_clock;

double CpuMilliseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& T) { return T.tv_sec * 1e3 + T.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// A Java application's listing: deep paths, sizes from 200 bytes to 64 KiB,
// every digest different, a few archives and executables. Deterministic.
std::string Document(int Entries) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<qeva-launch-descriptor version=\"1.0.0.0\" app=\"bench\" platform=\"win32\" "
        "base=\"http://127.0.0.1/app\" destination=\"${cacheDir}/bench\" optimistic=\"true\">\n";
    std::uint64_t state = 20261216;
    const auto next = [&state] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return state >> 33;
    };
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < Entries; ++i) {
        std::string sha1(40, '0');
        for (char& c : sha1) {
            c = hex[next() % 16];
        }
        text += "  <file name=\"lib/modules/p" + std::to_string(i / 200) + "/C" +
                std::to_string(i) + ".class\" size=\"" + std::to_string(200 + next() % 65337) +
                "\" sha1=\"" + sha1 + "\"";
        if (i % 1000 == 0) {
            text += " unpackJreIf=\"win32\"";
        }
        if (i % 500 == 1) {
            text += " chmod=\"755\"";
        }
        text += "/>\n";
    }
    return text +
           "  <launch path=\"jre/bin/java.exe\"/>\n  <arg value=\"-jar\"/>\n"
           "  <arg value=\"${baseDir}/lib/bench.jar\"/>\n"
           "  <signature value=\"\"/>\n</qeva-launch-descriptor>\n";
}

struct TFigure {
    double BestWall = 1e300;
    double SumWall = 0;
    double BestCpu = 1e300;
    int Rounds = 0;

    template <typename Run>
    void Measure(Run Work) {
        const double cpu = CpuMilliseconds();
        const auto start = Clock::now();
        Work();
        const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        BestWall = std::min(BestWall, wall);
        BestCpu = std::min(BestCpu, CpuMilliseconds() - cpu);
        SumWall += wall;
        ++Rounds;
    }

    void Print(const char* Label) const {
        std::printf("%-44s best %8.3f ms  mean %8.3f ms  best cpu %8.3f ms\n", Label, BestWall,
                    SumWall / Rounds, BestCpu);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int entries = argc > 1 ? std::stoi(argv[1]) : 20000;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 20;

    std::string document = Document(entries);
    bool signedDocument = false;
    const std::string keyPath = QEVA_SIGNING_PRIVATE_KEY;
    if (!keyPath.empty() && fs::exists(keyPath)) {
        document = publish::SignDocument(document, publish::TPrivateKey::Load(keyPath));
        signedDocument = true;
    }
    std::printf("descriptor: %d entries, %zu bytes, %s\n", entries, document.size(),
                signedDocument ? "signed" : "unsigned (no private key of the built-in key)");

    TFigure parse;
    TFigure verify;
    TFigure check;
    std::string digest;
    std::string signature;
    for (int i = 0; i < rounds; ++i) {
        parse.Measure([&] {
            TDocumentDigest parsed = DigestDocument(document);
            digest = std::move(parsed.Digest);
            signature = std::move(parsed.Signature);
        });
        bool valid = false;
        verify.Measure([&] { valid = VerifySignature(digest, signature); });
        if (valid != signedDocument) {
            std::fprintf(stderr, "the signature check gave %d\n", valid);
            return 1;
        }
        check.Measure([&] {
            const TDocumentDigest result = DigestDocument(document);
            valid = VerifySignature(result.Digest, result.Signature);
        });
    }
    parse.Print("parse with digest");
    verify.Print("signature check");
    check.Print("parse, digest and signature check");

    if (signedDocument) {
        const fs::path dir =
            fs::temp_directory_path() / ("qeva-bench-check-" + Hex16(SecureRandom63()));
        fs::create_directories(dir);
        const fs::path file = dir / "app.xml";
        std::ofstream(file, std::ios::binary) << document;
        TFigure load;
        for (int i = 0; i < rounds; ++i) {
            std::optional<int> result;
            load.Measure([&] {
                TDescriptor descriptor;
                descriptor.Source = file.string();
                descriptor.OnDone = [&result](TDescriptor&, int AResult) { result = AResult; };
                descriptor.Start();
                while (!result) {
                    MainQueue().WaitForWork(std::chrono::milliseconds(50));
                    MainQueue().ProcessPending();
                }
            });
            if (*result != 0) {
                std::fprintf(stderr, "the load failed:\n%s", Log.TakeText().c_str());
                return 1;
            }
            Log.TakeText();
        }
        fs::remove_all(dir);
        load.Print("load from a file (read, parse, check, post)");
    }
    return 0;
}
