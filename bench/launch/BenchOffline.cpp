// Measures how long an offline start takes: the time from a run's start to
// the application's start for an application of 1,000 files, all in place,
// with the launch server up, with its port closed (the connection refused),
// and with a port that accepts no connection and sends nothing back (the
// packets dropped). The kept document is in place for all three.
//
//   qeva_bench_offline <program to start> [total MiB, default 256] [runs, default 3]
// Prints "case=... seconds=..." per run and the best of each case.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/FakeView.h"
#include "app/MainForm.h"
#include "core/Logger.h"
#include "descriptor/OfflineRecord.h"
#include "support/TestHttpServer.h"
#include "support/TestSigning.h"
#include "support/TestSupport.h"
#include "util/Sha1.h"

namespace {

namespace fs = std::filesystem;
using namespace qeva;
using Clock = std::chrono::steady_clock;

constexpr int kFileCount = 1000;

// Fills the buffer eight bytes at a time from a xorshift generator, so the same size and seed give
// the same bytes and each file differs. A zero state would stay zero; for the seeds used here,
// below 1,000, the product stays under 2^50 while the constant has its top bit set, so the start
// is nonzero. A tail shorter than eight bytes keeps its zeros: of 268,435 bytes the last 3 are
// zero.
std::string Content(std::size_t Size, std::uint64_t Seed) {
    std::string data(Size, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ull ^ (Seed * 0x100000001B3ull);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(&data[i], &state, 8);
    }
    return data;
}

std::string Sha256Hex(std::string_view Data) {
    Sha256 digest;
    digest.Update(Data);
    return digest.FinalHex();
}

// A listening socket whose queue is full: the kernel drops every further
// connection attempt, as a firewall that drops packets does.
struct TBlackHole {
    int Listener = -1;
    std::vector<int> Held;
    int Port = 0;

    TBlackHole() {
        Listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is still 0, so the kernel picks a free one.
        if (bind(Listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(Listener, 0) != 0) {
            std::perror("black hole");
            std::exit(1);
        }
        socklen_t length = sizeof address;
        // Reads back the chosen port; the connects below need it in the address too.
        getsockname(Listener, reinterpret_cast<sockaddr*>(&address), &length);
        Port = ntohs(address.sin_port);
        // Fill the queue (never accepted).
        for (int i = 0; i < 4; ++i) {
            // Non-blocking, because a connect to a full queue would otherwise hang here. The
            // result is not looked at: an attempt still in progress is expected.
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
            // Kept open until the destructor, so that the connections go on filling the queue.
            Held.push_back(s);
        }
    }
    ~TBlackHole() {
        for (int s : Held) {
            close(s);
        }
        close(Listener);
    }
};

// Holds what all runs share: one application directory, one server and one directory of kept
// documents. The costly writing and hashing happens once in the constructor, outside the measured
// time.
class TBench {
  public:
    TBench(const std::string& Program, std::size_t TotalBytes) {
        Destination_ = Dir_.Path() / "app";
        fs::create_directories(Destination_ / "lib");
        Program_ = Destination_ / fs::path(Program).filename();
        fs::copy_file(Program, Program_, fs::copy_options::overwrite_existing);
        // Whole bytes per file, the remainder dropped: 256 MiB over 1,000 files gives 268,435
        // bytes each.
        const std::size_t each = TotalBytes / kFileCount;
        for (int i = 0; i < kFileCount; ++i) {
            const std::string name = "lib/f" + std::to_string(i) + ".bin";
            const std::string data = Content(each, static_cast<std::uint64_t>(i));
            test::WriteFile(Destination_ / name, data);
            // Size and digests come from the bytes just written, so the document describes the
            // files as they are on disk and every one counts as in place.
            Entries_ += "  <file name=\"" + name + "\" size=\"" + std::to_string(data.size()) +
                        "\" sha1=\"" + test::Sha1Hex(data) + "\" sha256=\"" + Sha256Hex(data) +
                        "\"/>\n";
        }
        // The document is built anew for each request, since it has to carry the nonce that this
        // request sent.
        Server_.On("/launch.xml", [this](const test::TRecordedRequest& Request) {
            return test::TScriptedResponse::Ok(Document(Request.Header("Qeva-Nonce")));
        });
    }

    // Signing comes last, when the nonce, the file entries and the launch lines are all in the
    // text. Keep passes an empty nonce, as no request stands behind a kept document.
    std::string Document(const std::string& Nonce) const {
        std::string xml = "<qeva-launch-descriptor version=\"1.0\" app=\"bench\" base=\"" +
                          Server_.Url("/files") + "\" destination=\"" + Destination_.string() +
                          "\" nonce=\"" + Nonce + "\" offline=\"7\" release=\"1\">\n" + Entries_;
        xml += "  <launch path=\"/" + Program_.filename().string() + "\"/>\n";
        xml += "  <arg value=\"sleep=0\"/>\n";
        xml += "  <signature value=\"\"/>\n</qeva-launch-descriptor>\n";
        return test::SignDocumentForTests(xml);
    }

    // Keeps the document for Link as an online run does.
    void Keep(const std::string& Link) {
        WriteOfflineRecord(Records_.string(),
                           {Link, SecondsOf(std::chrono::system_clock::now()), Document("")});
    }

    // Seconds from the run's start to the application's start; negative when
    // the application did not start.
    double Run(const std::string& Link) {
        test::FakeView view;
        Log.TakeText();
        bool started = false;
        Clock::time_point startedAt;
        // The clock starts before the form is built, so the form's construction is part of the
        // result.
        const Clock::time_point begin = Clock::now();
        {
            TMainForm form(view);
            form.GetDescriptor().RecordDir = Records_.string();
            // The handler already set is saved and called from the new one, so the form still
            // learns of the start. The time is taken first, which keeps that handler's own work
            // out of the figure.
            auto inner = form.GetLauncher().OnStarted;
            form.GetLauncher().OnStarted = [&](TLauncher& Sender) {
                startedAt = Clock::now();
                started = true;
                inner(Sender);
            };
            form.StartRun(Link);
            // Waits for the run to end, not just for the start, so that one run does not reach
            // into the next; it gives up after 120 seconds.
            test::PumpUntil([&] { return form.State() == rsDone || form.State() == rsAborted; },
                            std::chrono::seconds(120));
        }
        // The form is gone by now; calls still queued are worked off before the next run. The
        // variables that the handler writes to are declared outside the form's block and outlive
        // it.
        test::DrainQueue();
        if (!started) {
            for (const std::string& line : view.Memo) {
                std::fprintf(stderr, "  %s\n", line.c_str());
            }
            return -1;
        }
        return std::chrono::duration<double>(startedAt - begin).count();
    }

    std::string Online() const { return Server_.Url("/launch.xml"); }

  private:
    test::TempDir Dir_;
    fs::path Destination_;
    fs::path Program_;
    // Initialized from Dir_, which therefore has to be declared above it.
    fs::path Records_ = Dir_.Path() / "records";
    std::string Entries_;
    // Declared last and so destroyed first: its handler reads the members above through this.
    test::TestHttpServer Server_;
};

// A port on which nothing listens any more.
int ClosedPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding without listening makes the kernel assign a port; once the socket is closed,
    // connecting to that port is refused.
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qeva_bench_offline <program> [total MiB] [runs]\n");
        return 2;
    }
    const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    TBench bench(fs::absolute(argv[1]).string(), mib << 20);
    TBlackHole hole;
    // ClosedPort is called once, so every run of that case uses the very link its document is kept
    // under.
    const std::map<std::string, std::string> links = {
        {"online", bench.Online()},
        {"closed", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/launch.xml"},
        {"dropped", "http://127.0.0.1:" + std::to_string(hole.Port) + "/launch.xml"},
    };
    std::map<std::string, double> best;
    for (const auto& [name, link] : links) {
        bench.Keep(link);
    }
    for (int run = 0; run < runs; ++run) {
        // The cases take turns within each run, so a slow spell of the machine does not fall on
        // one case alone.
        for (const char* name : {"online", "closed", "dropped"}) {
            const double seconds = bench.Run(links.at(name));
            std::printf("case=%s seconds=%.3f\n", name, seconds);
            std::fflush(stdout);
            // A negative result means that the application did not start and must not become the
            // best.
            if (seconds >= 0 && (!best.count(name) || seconds < best[name])) {
                best[name] = seconds;
            }
        }
    }
    std::printf("best: online=%.3f closed=%.3f (+%.3f) dropped=%.3f files=%d mib=%zu\n",
                best["online"], best["closed"], best["closed"] - best["online"], best["dropped"],
                kFileCount, mib);
    return 0;
}
