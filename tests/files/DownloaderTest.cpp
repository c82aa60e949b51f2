#include "files/Downloader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/Logger.h"
#include "descriptor/Descriptor.h"
#include "files/Package.h"
#include "files/ZipFixture.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"
#include "util/Locations.h"
#include "util/OwnFiles.h"

namespace qeva {
namespace {

namespace fs = std::filesystem;
using test::TScriptedResponse;

const char* KindName(TProgressKind kind) {
    switch (kind) {
        case TProgressKind::pkSkipped:
            return "pkSkipped";
        case TProgressKind::pkFetched:
            return "pkFetched";
        case TProgressKind::pkFailed:
            return "pkFailed";
    }
    return "?";
}

// Runs downloaders over a descriptor filled in directly, against a loopback
// server (or a package), and records their log lines and events in the order
// the main thread received them.
class DownloaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Log.TakeText();
        Log.OnAdd = [this](TLog&, const std::string& line) { trace_.push_back(line); };
        descriptor_.Destination = dest_.string();
        descriptor_.Base = server_.Url("/files");
    }

    void TearDown() override {
        downloaders_.clear();
        test::DrainQueue();
        Log.OnAdd = nullptr;
        Log.TakeText();
    }

    // A listed file the server serves with this content.
    void Serve(const std::string& name, const std::string& content) {
        server_.On(servePath_ + "/" + name, TScriptedResponse::Ok(content));
    }
    TFileEntry& List(const std::string& name, const std::string& content,
                     std::string unpackJreIf = "") {
        descriptor_.Files.push_back(std::make_unique<TFileEntry>(
            ToNativeSeparators(name), static_cast<std::int64_t>(content.size()),
            test::Sha1Hex(content), "", std::move(unpackJreIf)));
        descriptor_.TotalSize += static_cast<std::int64_t>(content.size());
        return *descriptor_.Files.back();
    }

    void Launch(int count, int firstIndex = 1) {
        for (int i = 0; i < count; ++i) {
            auto downloader = std::make_unique<TDownloader>(descriptor_, package_, firstIndex + i);
            downloader->OnProgress = [this](TDownloader& sender, TProgressKind kind,
                                            std::int64_t size) {
                trace_.push_back(std::string(KindName(kind)) + " " + std::to_string(size));
                ++eventsBy_[sender.Index];
            };
            downloader->Start();
            downloaders_.push_back(std::move(downloader));
        }
    }
    bool AllFinished() const {
        for (const auto& downloader : downloaders_) {
            if (!downloader->IsFinished()) {
                return false;
            }
        }
        return true;
    }
    void Run(int count, int firstIndex = 1) {
        Launch(count, firstIndex);
        ASSERT_TRUE(test::PumpUntil([this] { return AllFinished(); }));
        test::DrainQueue();
    }

    std::size_t Count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& line : trace_) {
            n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    test::TestHttpServer server_;
    std::string servePath_ = "/files";
    test::TempDir dir_;
    fs::path dest_ = dir_.Path() / "app";
    TDescriptor descriptor_;
    TPackage package_{descriptor_};
    std::vector<std::unique_ptr<TDownloader>> downloaders_;
    std::vector<std::string> trace_;
    std::map<int, int> eventsBy_;
};

TEST_F(DownloaderTest, FetchesMissingFilesInOrderWithLinesBeforeEvents) {
    Serve("lib/a.jar", "alpha");
    Serve("b.txt", "bravo!");
    List("lib/a.jar", "alpha");
    List("b.txt", "bravo!");
    Run(1, 7);
    EXPECT_EQ(trace_, (std::vector<std::string>{"#07 " + ToNativeSeparators("lib/a.jar"),
                                                "pkFetched 5", "#07 b.txt", "pkFetched 6"}));
    EXPECT_EQ(test::ReadFile(dest_ / "lib" / "a.jar"), "alpha");
    EXPECT_EQ(test::ReadFile(dest_ / "b.txt"), "bravo!");
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Target, "/files/lib/a.jar");
}

TEST_F(DownloaderTest, PresentMatchingFilesAreSkippedWithoutAnyRequest) {
    test::WriteFile(dest_ / "a.txt", "alpha");
    test::WriteFile(dest_ / "sub" / "b.txt", "bravo");
    List("a.txt", "alpha");
    List("sub/b.txt", "bravo");
    Run(1, 10);
    EXPECT_EQ(trace_, (std::vector<std::string>{
                          "pkSkipped 5", "#10 a.txt Hash Matched. Skip.", "pkSkipped 5",
                          "#10 " + ToNativeSeparators("sub/b.txt") + " Hash Matched. Skip."}));
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(DownloaderTest, WrongLocalCopyIsFetchedAgainWithAWarning) {
    test::WriteFile(dest_ / "a.txt", "stale");
    Serve("a.txt", "fresh");
    List("a.txt", "fresh");
    Run(1);
    EXPECT_EQ(trace_,
              (std::vector<std::string>{"#01 a.txt WARNING: Hash does not match. Re-downloading.",
                                        "pkFetched 5"}));
    EXPECT_EQ(test::ReadFile(dest_ / "a.txt"), "fresh");
}

TEST_F(DownloaderTest, OptimisticMismatchFailsAndDeletesTheFile) {
    descriptor_.Optimistic = true;
    test::WriteFile(dest_ / "a.txt", "stale");
    Serve("a.txt", "fresh");
    List("a.txt", "fresh");
    Run(1);
    EXPECT_EQ(trace_, (std::vector<std::string>{
                          "#01 a.txt\r\n ^ FAILED: ERROR: Hash does not match. Killing the "
                          "process. Please run Launcher again.",
                          "pkFailed 0"}));
    EXPECT_FALSE(fs::exists(dest_ / "a.txt"));
    EXPECT_TRUE(server_.Requests().empty());
}

// Each failure: one line, one pkFailed, and the downloader takes nothing more.
TEST_F(DownloaderTest, FailuresEndTheDownloaderWithOneLineAndOneEvent) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string line;
    };
    const Case cases[] = {
        {"fetched file with a wrong digest",
         [this] {
             Serve("a.txt", "tampered");
             List("a.txt", "original");
         },
         "#01 a.txt\r\n ^ FAILED: New fetched file hash does not match."},
        {"upper-case digest never matches",
         [this] {
             Serve("a.txt", "alpha");
             TFileEntry& entry = List("a.txt", "alpha");
             for (char& c : entry.Sha1) {
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             }
         },
         "#01 a.txt\r\n ^ FAILED: New fetched file hash does not match."},
        {"404", [this] { List("a.txt", "alpha"); },
         "#01 a.txt\r\n ^ FAILED: Unexpected response status code: 404"},
        {"301",
         [this] {
             server_.On(servePath_ + "/a.txt",
                        TScriptedResponse::WithStatus(301, {{"Location", server_.Url("/moved")}}));
             server_.On("/moved", TScriptedResponse::Ok("alpha"));
             List("a.txt", "alpha");
         },
         "#01 a.txt\r\n ^ FAILED: Unexpected response status code: 301"},
        {"launcher scheme in base is not translated",
         [this] {
             descriptor_.Base = "qeva-launcher://127.0.0.1:1/files";
             List("a.txt", "alpha");
         },
         ""},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        trace_.clear();
        descriptor_.Files.clear();
        servePath_ = "/case" + std::to_string(++number);
        descriptor_.Base = server_.Url(servePath_);
        fs::remove_all(dest_);
        c.arrange();
        List("never.txt", "never claimed by the failed downloader");
        Run(1);
        ASSERT_EQ(trace_.size(), 2u);
        if (!c.line.empty()) {
            EXPECT_EQ(trace_[0], c.line);
        } else {
            EXPECT_EQ(trace_[0].rfind("#01 a.txt\r\n ^ FAILED: ", 0), 0u) << trace_[0];
        }
        EXPECT_EQ(trace_[1], "pkFailed 0");
        EXPECT_FALSE(descriptor_.Files.back()->Claimed);
        downloaders_.clear();
    }
}

TEST_F(DownloaderTest, HostileNamesAreRefusedBeforeAnythingIsWritten) {
    const char* names[] = {"../escaped.txt", "/abs.txt", "C:\\escaped.txt",
                           "sub\\..\\..\\escaped.txt"};
    Serve("escaped.txt", "evil");
    for (const char* name : names) {
        SCOPED_TRACE(name);
        trace_.clear();
        descriptor_.Files.clear();
        List(name, "evil");
        Run(1);
        ASSERT_EQ(trace_.size(), 2u);
        EXPECT_NE(trace_[0].find("FAILED: Refused file name"), std::string::npos) << trace_[0];
        EXPECT_EQ(trace_[1], "pkFailed 0");
        downloaders_.clear();
    }
    EXPECT_FALSE(fs::exists(dir_.Path() / "escaped.txt"));
    EXPECT_FALSE(fs::exists(dest_));
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(DownloaderTest, TheLaunchersOwnFilesAreRefused) {
    descriptor_.App = "demo";
    for (const std::string& name : {LockFileName(), LaunchScriptName("demo"),
                                    OutputFileName("demo"), "./" + LockFileName()}) {
        SCOPED_TRACE(name);
        trace_.clear();
        descriptor_.Files.clear();
        Serve(name, "replaced");
        List(name, "replaced");
        Run(1);
        ASSERT_EQ(trace_.size(), 2u);
        EXPECT_NE(
            trace_[0].find("FAILED: Refused file name: it is one of the launcher's own files."),
            std::string::npos)
            << trace_[0];
        EXPECT_EQ(trace_[1], "pkFailed 0");
        downloaders_.clear();
    }
    EXPECT_TRUE(server_.Requests().empty());
    EXPECT_FALSE(fs::exists(dest_));
}

// A present file is checked by its digest alone.
TEST_F(DownloaderTest, DeclaredSizesAreReportedWhateverTheRealSize) {
    test::WriteFile(dest_ / "a.txt", "alpha");
    List("a.txt", "alpha").Size = 1000;
    Run(1);
    EXPECT_EQ(trace_.front(), "pkSkipped 1000");
}

// A server that sends more than the declared size, or announces another one,
// fails the entry at once; the file never grows past the declared size.
TEST_F(DownloaderTest, BodiesThatBreakTheDeclaredSizeFailTheEntry) {
    // What filled a small disk: far more than listed, plain or chunked.
    constexpr std::uint64_t kFlood = 64 * 1024 * 1024;
    const std::string declared(1185, 'd');
    struct Case {
        const char* what;
        TScriptedResponse response;
        std::string message;
    };
    const Case cases[] = {
        {"flood", TScriptedResponse::Flood(kFlood, false),
         "The server sent more than the declared 1185 bytes."},
        {"chunked flood", TScriptedResponse::Flood(kFlood, true),
         "The server sent more than the declared 1185 bytes."},
        {"longer", TScriptedResponse::Ok(declared + "tail"),
         "The server announced 1189 bytes instead of the declared 1185."},
        {"shorter", TScriptedResponse::Ok(declared.substr(1)),
         "The server announced 1184 bytes instead of the declared 1185."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        trace_.clear();
        descriptor_.Files.clear();
        fs::remove_all(dest_);
        server_.On("/files/a.bin", c.response);
        List("a.bin", declared);
        Run(1);
        EXPECT_EQ(trace_,
                  (std::vector<std::string>{"#01 a.bin\r\n ^ FAILED: " + c.message, "pkFailed 0"}));
        if (fs::exists(dest_ / "a.bin")) {
            EXPECT_LE(fs::file_size(dest_ / "a.bin"), declared.size());
        }
        downloaders_.clear();
    }
}

// Names are percent-encoded into the URL, so that any file can be fetched and
// no part of a name is taken for a query or a fragment.
TEST_F(DownloaderTest, NamesAreEncodedIntoTheUrl) {
    // "?" cannot stand in a Windows file name.
    const bool windows = GetPlatform().rfind("win", 0) == 0;
    const std::string name = windows ? "dir/a b#c%d\xC3\xA9.txt" : "dir/a b#c%d?\xC3\xA9.txt";
    const std::string target =
        windows ? "/files/dir/a%20b%23c%25d%C3%A9.txt" : "/files/dir/a%20b%23c%25d%3F%C3%A9.txt";
    server_.On(target, TScriptedResponse::Ok("right"));
    server_.On("/files/dir/a", TScriptedResponse::Ok("wrong"));
    List(name, "right");
    Run(1);
    EXPECT_EQ(trace_, (std::vector<std::string>{"#01 " + ToNativeSeparators(name), "pkFetched 5"}));
    EXPECT_EQ(test::ReadFile(dest_ / fs::u8path(name)), "right");
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(server_.Requests()[0].Target, target);
}

// Ten downloaders share the list; each keeps its connection for its files.
TEST_F(DownloaderTest, TenDownloadersShareTheListWhateverItsLength) {
    for (int files : {0, 3, 25}) {
        SCOPED_TRACE(files);
        trace_.clear();
        eventsBy_.clear();
        descriptor_.Files.clear();
        fs::remove_all(dest_);
        const std::size_t requestsBefore = server_.Requests().size();
        const int connectionsBefore = server_.ConnectionCount();
        for (int i = 0; i < files; ++i) {
            std::string name = "f" + std::to_string(i) + ".bin";
            Serve(name, std::string(static_cast<std::size_t>(i) * 1000, 'x'));
            List(name, std::string(static_cast<std::size_t>(i) * 1000, 'x'));
        }
        Run(10);
        EXPECT_EQ(Count("pkFetched"), static_cast<std::size_t>(files));
        EXPECT_EQ(trace_.size(), 2u * files);
        for (const auto& entry : descriptor_.Files) {
            EXPECT_TRUE(entry->Claimed);
        }
        EXPECT_EQ(server_.Requests().size() - requestsBefore, static_cast<std::size_t>(files));
        EXPECT_LE(server_.ConnectionCount() - connectionsBefore, std::min(files, 10));
        downloaders_.clear();
    }
}

TEST_F(DownloaderTest, TerminateInterruptsATransferWithoutAWord) {
    TScriptedResponse slow = TScriptedResponse::Ok(std::string(1 << 20, 's'));
    slow.ChunkSize = 1024;
    slow.ChunkPause = std::chrono::milliseconds(50);
    server_.On("/files/slow.bin", slow);
    List("slow.bin", std::string(1 << 20, 's'));
    Launch(1);
    ASSERT_TRUE(test::PumpUntil([this] { return !server_.Requests().empty(); }));
    downloaders_[0]->Terminate();
    ASSERT_TRUE(test::PumpUntil([this] { return AllFinished(); }));
    test::DrainQueue();
    EXPECT_TRUE(trace_.empty());
    EXPECT_TRUE(fs::exists(dest_ / "slow.bin"));  // the partial file stays
}

TEST_F(DownloaderTest, PackageModeTakesFilesOutOfThePackage) {
    std::string packagePath = (dir_.Path() / "demo.qeva-package").string();
    test::WriteZip(packagePath,
                   {{"META-INF/qeva-launch-descriptor.xml", "<x/>"}, {"lib/a.jar", "alpha"}});
    package_.Source = packagePath;
    List("lib/a.jar", "alpha");
    List("missing.txt", "absent");
    Run(1);
    EXPECT_EQ(trace_, (std::vector<std::string>{
                          "#01 " + ToNativeSeparators("lib/a.jar"), "pkFetched 5",
                          "#01 missing.txt\r\n ^ FAILED: Unable to fetch.", "pkFailed 0"}));
    EXPECT_EQ(test::ReadFile(dest_ / "lib" / "a.jar"), "alpha");
    EXPECT_TRUE(server_.Requests().empty());
}

// An archive marked for this platform is unpacked after it is fetched, and its
// unpacked files are restored when it is later found intact.
TEST_F(DownloaderTest, MarkedArchivesAreUnpackedAndKeptWhole) {
    std::string jar = (dir_.Path() / "jre.zip").string();
    test::WriteZip(jar, {{"bin/java.exe", "java"}, {"META-INF/MANIFEST.MF", "m"}});
    std::string content = test::ReadFile(jar);
    Serve("jre.zip", content);
    List("jre.zip", content, GetPlatform());
    List("other.zip", content, "another-platform");
    Serve("other.zip", content);
    Run(1);
    EXPECT_EQ(test::ReadFile(dest_ / "bin" / "java.exe"), "java");
    EXPECT_FALSE(fs::exists(dest_ / "META-INF"));

    fs::remove(dest_ / "bin" / "java.exe");
    for (auto& entry : descriptor_.Files) {
        entry->Claimed = false;
    }
    trace_.clear();
    downloaders_.clear();
    Run(1);
    EXPECT_EQ(trace_[0], "pkSkipped " + std::to_string(content.size()));
    EXPECT_EQ(test::ReadFile(dest_ / "bin" / "java.exe"), "java");
}

}  // namespace
}  // namespace qeva
