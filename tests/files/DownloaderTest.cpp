#include "files/Downloader.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "core/Logger.h"
#include "descriptor/Descriptor.h"
#include "files/Package.h"
#include "files/UpdateSwitch.h"
#include "files/ZipFixture.h"
#include "support/TestH2Server.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"
#include "util/FileIo.h"
#include "util/HttpPool.h"
#include "util/Locations.h"
#include "util/OwnFiles.h"
#include "util/Paths.h"
#include "util/Platform.h"

namespace qeva {
namespace {

namespace fs = std::filesystem;
using test::TScriptedResponse;

const char* KindName(TProgressKind Kind) {
    switch (Kind) {
        case TProgressKind::pkSkipped:
            return "pkSkipped";
        case TProgressKind::pkFetched:
            return "pkFetched";
        case TProgressKind::pkFailed:
            return "pkFailed";
        case TProgressKind::pkMissing:
            return "pkMissing";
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
        Log.OnAdd = [this](TLog&, const std::string& Line) { Trace_.push_back(Line); };
        Descriptor_.Destination = Dest_.string();
        Descriptor_.Base = Server_.Url("/files");
    }

    void TearDown() override {
        Downloaders_.clear();
        test::DrainQueue();
        Log.OnAdd = nullptr;
        Log.TakeText();
    }

    // What each case of a table starts from: no downloaders, no lines or
    // events, no entries and no destination; with a path, a place on the
    // server of its own, so that no script of an earlier case answers.
    void NextCase(const std::string& ServePath = {}) {
        Downloaders_.clear();
        test::DrainQueue();
        Trace_.clear();
        EventsBy_.clear();
        Staged_.clear();
        Failed_ = false;
        Descriptor_.Files.clear();
        Descriptor_.TotalSize = 0;
        fs::remove_all(Dest_);
        if (!ServePath.empty()) {
            ServePath_ = ServePath;
            Descriptor_.Base = Server_.Url(ServePath_);
        }
    }
    // The same entries once more, as the next run finds them.
    void NextRun() {
        Downloaders_.clear();
        test::DrainQueue();
        Trace_.clear();
        EventsBy_.clear();
        Staged_.clear();
        Failed_ = false;
        for (auto& entry : Descriptor_.Files) {
            entry->Claimed = false;
        }
    }

    // A listed file the server serves with this content.
    void Serve(const std::string& Name, const std::string& Content) {
        Server_.On(ServePath_ + "/" + Name, TScriptedResponse::Ok(Content));
    }
    TFileEntry& List(const std::string& Name, const std::string& Content,
                     std::string UnpackJreIf = "") {
        Descriptor_.Files.push_back(std::make_unique<TFileEntry>(
            ToNativeSeparators(Name), static_cast<std::int64_t>(Content.size()),
            test::Sha1Hex(Content), "", std::move(UnpackJreIf)));
        Descriptor_.TotalSize += static_cast<std::int64_t>(Content.size());
        return *Descriptor_.Files.back();
    }

    // The downloaders of one launch share their directory checks and their
    // connections, as in the launcher.
    void Launch(int Count, int FirstIndex = 1) {
        const auto directories = std::make_shared<DirectoriesInside>(Dest_.string());
        Transfers_ = std::make_shared<HttpPool>();
        Transfers_->SetTotalLimit(TotalLimit_);
        if (!CaFile_.empty()) {
            Transfers_->SetCaFile(CaFile_);
        }
        for (int i = 0; i < Count; ++i) {
            auto downloader = std::make_unique<TDownloader>(Descriptor_, Package_, FirstIndex + i);
            downloader->RetryDelays = RetryDelays_;
            downloader->Directories = directories;
            downloader->Transfers = Transfers_;
            downloader->OnProgress = [this](TDownloader& Sender, TProgressKind Kind,
                                            std::int64_t Size) {
                Trace_.push_back(std::string(KindName(Kind)) + " " + std::to_string(Size));
                ++EventsBy_[Sender.Index];
            };
            downloader->OnReport = [this](TDownloader&, const TReportProgressData& Data) {
                Staged_.insert(Staged_.end(), Data.Staged.begin(), Data.Staged.end());
                Failed_ = Failed_ || Data.Kind == TProgressKind::pkFailed;
            };
            downloader->Start();
            Downloaders_.push_back(std::move(downloader));
        }
    }
    fs::path Staging() const { return Dest_ / UpdateDirName() / "files"; }
    bool AllFinished() const {
        for (const auto& downloader : Downloaders_) {
            if (!downloader->IsFinished()) {
                return false;
            }
        }
        return true;
    }
    // Once every downloader is done, a run without a failure puts what it
    // staged in place, as the launcher does.
    void Run(int Count, int FirstIndex = 1) {
        Launch(Count, FirstIndex);
        ASSERT_TRUE(test::PumpUntil([this] { return AllFinished(); }));
        test::DrainQueue();
        SwitchIn();
    }
    void SwitchIn() {
        if (!Failed_ && !Descriptor_.Offline && !Staged_.empty()) {
            std::vector<std::string> listed;
            for (const auto& entry : Descriptor_.Files) {
                listed.emplace_back(WithoutLeadingSeparators(entry->Name));
            }
            UpdateSwitch update(Dest_.string());
            update.Apply({Staged_, listed, "", {}});
            update.RemoveLeftovers();
        }
        Staged_.clear();
        Failed_ = false;
    }

    std::size_t Count(const std::string& Prefix) const {
        std::size_t n = 0;
        for (const auto& line : Trace_) {
            n += line.rfind(Prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    test::TestHttpServer Server_;
    std::string ServePath_ = "/files";
    test::TempDir Dir_;
    fs::path Dest_ = Dir_.Path() / "app";
    TDescriptor Descriptor_;
    TPackage Package_{Descriptor_};
    std::vector<std::unique_ptr<TDownloader>> Downloaders_;
    std::shared_ptr<HttpPool> Transfers_;
    // What the connections trust instead of the system's store, when set.
    std::string CaFile_;
    TTotalLimit TotalLimit_ = HttpClient::kDefaultTotalLimit;
    std::vector<std::string> Trace_;
    std::map<int, int> EventsBy_;
    std::vector<std::string> Staged_;
    bool Failed_ = false;
    // Retries come at once here, unless a test wants to catch one waiting.
    std::array<std::chrono::milliseconds, 3> RetryDelays_{
        std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
};

// The first Size bytes of Content under a Content-Length for all of it, then
// the connection breaks.
TScriptedResponse CutAfter(const std::string& Content, std::size_t Size) {
    TScriptedResponse response;
    response.Headers = {{"Content-Length", std::to_string(Content.size())}};
    response.Body = Content.substr(0, Size);
    response.CloseAfter = true;
    return response;
}

TEST_F(DownloaderTest, FetchesMissingFilesInOrderWithLinesBeforeEvents) {
    Serve("lib/a.jar", "alpha");
    Serve("b.txt", "bravo!");
    List("lib/a.jar", "alpha");
    List("b.txt", "bravo!");
    Run(1, 7);
    EXPECT_EQ(Trace_, (std::vector<std::string>{"#07 " + ToNativeSeparators("lib/a.jar"),
                                                "pkFetched 5", "#07 b.txt", "pkFetched 6"}));
    EXPECT_EQ(test::ReadFile(Dest_ / "lib" / "a.jar"), "alpha");
    EXPECT_EQ(test::ReadFile(Dest_ / "b.txt"), "bravo!");
    const auto requests = Server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Target, "/files/lib/a.jar");
}

TEST_F(DownloaderTest, PresentMatchingFilesAreSkippedWithoutAnyRequest) {
    test::WriteFile(Dest_ / "a.txt", "alpha");
    test::WriteFile(Dest_ / "sub" / "b.txt", "bravo");
    List("a.txt", "alpha");
    List("sub/b.txt", "bravo");
    Run(1, 10);
    EXPECT_EQ(Trace_, (std::vector<std::string>{
                          "pkSkipped 5", "#10 a.txt Hash Matched. Skip.", "pkSkipped 5",
                          "#10 " + ToNativeSeparators("sub/b.txt") + " Hash Matched. Skip."}));
    EXPECT_TRUE(Server_.Requests().empty());
}

TEST_F(DownloaderTest, WrongLocalCopyIsFetchedAgainWithAWarning) {
    test::WriteFile(Dest_ / "a.txt", "stale");
    Serve("a.txt", "fresh");
    List("a.txt", "fresh");
    Run(1);
    EXPECT_EQ(Trace_,
              (std::vector<std::string>{"#01 a.txt WARNING: Hash does not match. Re-downloading.",
                                        "pkFetched 5"}));
    EXPECT_EQ(test::ReadFile(Dest_ / "a.txt"), "fresh");
}

// A listed SHA-256 alone decides: a local copy whose SHA-1 matches but whose
// SHA-256 does not is fetched again, and what is fetched, from the server or
// out of a package, must match the SHA-256 whatever its SHA-1.
TEST_F(DownloaderTest, AListedSha256DecidesInsteadOfTheSha1) {
    test::WriteFile(Dest_ / "a.txt", "stale");
    test::WriteFile(Dest_ / "b.txt", "bravo");
    Serve("a.txt", "fresh");
    List("a.txt", "stale").Sha256 = test::Sha256Hex("fresh");
    List("b.txt", "bravo").Sha256 = test::Sha256Hex("bravo");
    Run(1);
    EXPECT_EQ(Trace_, (std::vector<std::string>{
                          "#01 a.txt WARNING: Hash does not match. Re-downloading.", "pkFetched 5",
                          "pkSkipped 5", "#01 b.txt Hash Matched. Skip."}));
    EXPECT_EQ(test::ReadFile(Dest_ / "a.txt"), "fresh");

    const std::string packagePath = (Dir_.Path() / "demo.qeva-package").string();
    test::WriteZip(packagePath,
                   {{"META-INF/qeva-launch-descriptor.xml", "<x/>"}, {"c.txt", "evil!"}});
    for (const bool fromPackage : {false, true}) {
        SCOPED_TRACE(fromPackage ? "from a package" : "from the server");
        NextCase();
        Package_.Source = fromPackage ? packagePath : "";
        Serve("c.txt", "evil!");
        List("c.txt", "evil!").Sha256 = test::Sha256Hex("fresh");
        Run(1);
        EXPECT_EQ(Trace_, (std::vector<std::string>{
                              "#01 c.txt\r\n ^ FAILED: New fetched file hash does not match.",
                              "pkFailed 0"}));
        EXPECT_FALSE(fs::exists(Dest_ / "c.txt"));
    }
}

TEST_F(DownloaderTest, OptimisticMismatchFailsAndMarksTheNextRunToVerifyFirst) {
    Descriptor_.Optimistic = true;
    test::WriteFile(Dest_ / "a.txt", "stale");
    Serve("a.txt", "fresh");
    List("a.txt", "fresh");
    Run(1);
    EXPECT_EQ(Trace_, (std::vector<std::string>{
                          "#01 a.txt\r\n ^ FAILED: ERROR: Hash does not match. Killing the "
                          "process. Please run Launcher again.",
                          "pkFailed 0"}));
    EXPECT_EQ(test::ReadFile(Dest_ / "a.txt"), "stale");
    EXPECT_TRUE(fs::exists(Dest_ / UpdateDirName() / VerifyFirstMarkName()));
    EXPECT_TRUE(Server_.Requests().empty());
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
             Server_.On(ServePath_ + "/a.txt",
                        TScriptedResponse::WithStatus(301, {{"Location", Server_.Url("/moved")}}));
             Server_.On("/moved", TScriptedResponse::Ok("alpha"));
             List("a.txt", "alpha");
         },
         "#01 a.txt\r\n ^ FAILED: Unexpected response status code: 301"},
        {"launcher scheme in base is not translated",
         [this] {
             Descriptor_.Base = "qeva-launcher://127.0.0.1:1/files";
             List("a.txt", "alpha");
         },
         ""},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NextCase("/case" + std::to_string(++number));
        c.arrange();
        List("never.txt", "never claimed by the failed downloader");
        Run(1);
        ASSERT_EQ(Trace_.size(), 2u);
        if (!c.line.empty()) {
            EXPECT_EQ(Trace_[0], c.line);
        } else {
            EXPECT_EQ(Trace_[0].rfind("#01 a.txt\r\n ^ FAILED: ", 0), 0u) << Trace_[0];
        }
        // Nothing of the next entry is reported, even where the downloader
        // had claimed it once the server's first answer opened its depth.
        EXPECT_EQ(Trace_[1], "pkFailed 0");
    }
}

TEST_F(DownloaderTest, HostileNamesAreRefusedBeforeAnythingIsWritten) {
    const char* names[] = {"../escaped.txt", "/../escaped.txt", "C:\\escaped.txt",
                           "sub\\..\\..\\escaped.txt", "\\a:stream"};
    Serve("escaped.txt", "evil");
    for (const char* name : names) {
        SCOPED_TRACE(name);
        NextCase();
        List(name, "evil");
        Run(1);
        ASSERT_EQ(Trace_.size(), 2u);
        EXPECT_NE(Trace_[0].find("FAILED: Refused file name"), std::string::npos) << Trace_[0];
        EXPECT_EQ(Trace_[1], "pkFailed 0");
    }
    EXPECT_FALSE(fs::exists(Dir_.Path() / "escaped.txt"));
    EXPECT_FALSE(fs::exists(Dest_));
    EXPECT_TRUE(Server_.Requests().empty());
}

// On Windows these open devices: NUL swallowed the download while its
// streamed hash still matched, COM1 or AUX made the run wait on a device.
TEST_F(DownloaderTest, DeviceNamesAreRefusedBeforeAnythingIsOpened) {
    if (!platform::ReservesDeviceNames()) {
        GTEST_SKIP() << "no device names on this platform";
    }
    const std::string names[] = {"NUL",      "lib/nul.txt",    "Con.jar",
                                 "aux .txt", "lib/COM1/a.jar", "LPT\xC2\xB9"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        NextCase();
        Serve(name, "data");
        List(name, "data");
        Run(1);
        ASSERT_EQ(Trace_.size(), 2u);
        EXPECT_NE(Trace_[0].find("FAILED: Refused file name: it names a device."),
                  std::string::npos)
            << Trace_[0];
        EXPECT_EQ(Trace_[1], "pkFailed 0");
    }
    EXPECT_TRUE(Server_.Requests().empty());
}

// Windows refuses to replace or delete a read-only file; every later run
// would fail on it. A stale copy is replaced; in optimistic mode it is
// deleted.
TEST_F(DownloaderTest, AReadOnlyStaleFileIsReplacedOrKeptOptimistically) {
    for (const bool optimistic : {false, true}) {
        SCOPED_TRACE(optimistic ? "optimistic" : "normal");
        NextCase();
        Descriptor_.Optimistic = optimistic;
        const fs::path stale = Dest_ / "lib" / "a.jar";
        fs::create_directories(stale.parent_path());
        test::WriteFile(stale, "stale");
        fs::permissions(stale,
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        Serve("lib/a.jar", "alpha");
        List("lib/a.jar", "alpha");
        Run(1);
        ASSERT_EQ(Trace_.size(), 2u);
        if (optimistic) {
            EXPECT_EQ(Trace_[1], "pkFailed 0");
            EXPECT_EQ(test::ReadFile(stale), "stale");
        } else {
            EXPECT_EQ(Trace_[1], "pkFetched 5") << Trace_[0];
            EXPECT_EQ(test::ReadFile(stale), "alpha");
        }
        if (fs::exists(stale)) {
            fs::permissions(stale, fs::perms::owner_write, fs::perm_options::add);
        }
    }
}

// Beyond the 260 characters of the old limit, which the extended path form
// lifts (wine has no such limit; Windows without the long-path opt-in does).
TEST_F(DownloaderTest, ADestinationOfThreeHundredCharactersWorks) {
    fs::path deep = Dir_.Path();
    while (deep.string().size() < 300) {
        deep /= std::string(60, 'd');
    }
    Dest_ = deep / "app";
    Descriptor_.Destination = Dest_.string();
    ASSERT_GT(Descriptor_.Destination.size(), 300u);
    Serve("lib/a.jar", "alpha");
    List("lib/a.jar", "alpha");
    Run(1);
    ASSERT_EQ(Trace_.size(), 2u);
    EXPECT_EQ(Trace_[1], "pkFetched 5") << Trace_[0];
    // Found again, hashed and kept.
    NextRun();
    Run(1);
    ASSERT_EQ(Trace_.size(), 2u);
    EXPECT_EQ(Trace_[0], "pkSkipped 5");
}

TEST_F(DownloaderTest, TheLaunchersOwnFilesAreRefused) {
    Descriptor_.App = "demo";
    for (const std::string& name : {LockFileName(), LaunchScriptName("demo"),
                                    OutputFileName("demo"), "./" + LockFileName()}) {
        SCOPED_TRACE(name);
        NextCase();
        Serve(name, "replaced");
        List(name, "replaced");
        Run(1);
        ASSERT_EQ(Trace_.size(), 2u);
        EXPECT_NE(
            Trace_[0].find("FAILED: Refused file name: it is one of the launcher's own files."),
            std::string::npos)
            << Trace_[0];
        EXPECT_EQ(Trace_[1], "pkFailed 0");
    }
    EXPECT_TRUE(Server_.Requests().empty());
    EXPECT_FALSE(fs::exists(Dest_));
}

// A present file is checked by its digest alone.
TEST_F(DownloaderTest, DeclaredSizesAreReportedWhateverTheRealSize) {
    test::WriteFile(Dest_ / "a.txt", "alpha");
    List("a.txt", "alpha").Size = 1000;
    Run(1);
    EXPECT_EQ(Trace_.front(), "pkSkipped 1000");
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
        NextCase();
        Server_.On("/files/a.bin", c.response);
        List("a.bin", declared);
        Run(1);
        EXPECT_EQ(Trace_,
                  (std::vector<std::string>{"#01 a.bin\r\n ^ FAILED: " + c.message, "pkFailed 0"}));
        if (fs::exists(Dest_ / "a.bin")) {
            EXPECT_LE(fs::file_size(Dest_ / "a.bin"), declared.size());
        }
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
    Server_.On(target, TScriptedResponse::Ok("right"));
    Server_.On("/files/dir/a", TScriptedResponse::Ok("wrong"));
    List(name, "right");
    Run(1);
    EXPECT_EQ(Trace_, (std::vector<std::string>{"#01 " + ToNativeSeparators(name), "pkFetched 5"}));
    EXPECT_EQ(test::ReadFile(Dest_ / fs::u8path(name)), "right");
    ASSERT_EQ(Server_.Requests().size(), 1u);
    EXPECT_EQ(Server_.Requests()[0].Target, target);
}

// Ten downloaders share the list; an HTTP/1.1 server sees at most ten
// connections, kept for the files that follow.
TEST_F(DownloaderTest, TenDownloadersShareTheListWhateverItsLength) {
    for (int files : {0, 3, 25}) {
        SCOPED_TRACE(files);
        NextCase();
        const std::size_t requestsBefore = Server_.Requests().size();
        const int connectionsBefore = Server_.ConnectionCount();
        for (int i = 0; i < files; ++i) {
            std::string name = "f" + std::to_string(i) + ".bin";
            Serve(name, std::string(static_cast<std::size_t>(i) * 1000, 'x'));
            List(name, std::string(static_cast<std::size_t>(i) * 1000, 'x'));
        }
        Run(10);
        EXPECT_EQ(Count("pkFetched"), static_cast<std::size_t>(files));
        EXPECT_EQ(Trace_.size(), 2u * files);
        for (const auto& entry : Descriptor_.Files) {
            EXPECT_TRUE(entry->Claimed);
        }
        EXPECT_EQ(Server_.Requests().size() - requestsBefore, static_cast<std::size_t>(files));
        EXPECT_LE(Server_.ConnectionCount() - connectionsBefore, std::min(files, 10));
    }
}

// The downloaders claim side by side: each entry goes to exactly one of
// them, and each takes its entries in list order.
TEST_F(DownloaderTest, ClaimsTakeEveryEntryOnceInListOrder) {
    const int files = 500;
    const std::string skip = " Hash Matched. Skip.";
    std::map<std::string, int> positions;
    for (int i = 0; i < files; ++i) {
        const std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt";
        const std::string content = "content " + std::to_string(i);
        test::WriteFile(Dest_ / name, content);
        List(name, content);
        positions[ToNativeSeparators(name)] = i;
    }
    Run(10);
    std::set<int> taken;
    std::map<int, int> lastBy;
    for (const std::string& line : Trace_) {
        if (line.rfind('#', 0) != 0) {
            continue;
        }
        ASSERT_EQ(line.substr(line.size() - skip.size()), skip) << line;
        const int index = std::stoi(line.substr(1, 2));
        const int at = positions.at(line.substr(4, line.size() - 4 - skip.size()));
        EXPECT_TRUE(taken.insert(at).second) << line;
        const auto last = lastBy.find(index);
        EXPECT_TRUE(last == lastBy.end() || last->second < at) << line;
        lastBy[index] = at;
    }
    EXPECT_EQ(taken.size(), static_cast<std::size_t>(files));
    EXPECT_EQ(Count("pkSkipped"), static_cast<std::size_t>(files));
}

// A downloader gone before the main thread took its posts: its events are
// dropped, its log lines still arrive, each once and in order.
TEST_F(DownloaderTest, LinesOutliveTheDownloaderButEventsDoNot) {
    for (const char* name : {"a.txt", "b.txt"}) {
        test::WriteFile(Dest_ / name, name);
        List(name, name);
    }
    Launch(1);
    while (!Downloaders_.front()->IsFinished()) {
        std::this_thread::yield();
    }
    Downloaders_.clear();
    test::DrainQueue();
    EXPECT_EQ(Trace_, (std::vector<std::string>{"#01 a.txt Hash Matched. Skip.",
                                                "#01 b.txt Hash Matched. Skip."}));
}

TEST_F(DownloaderTest, TerminateInterruptsATransferWithoutAWord) {
    TScriptedResponse slow = TScriptedResponse::Ok(std::string(1 << 20, 's'));
    slow.ChunkSize = 1024;
    slow.ChunkPause = std::chrono::milliseconds(50);
    Server_.On("/files/slow.bin", slow);
    List("slow.bin", std::string(1 << 20, 's'));
    Launch(1);
    ASSERT_TRUE(test::PumpUntil([this] { return !Server_.Requests().empty(); }));
    Downloaders_[0]->Terminate();
    ASSERT_TRUE(test::PumpUntil([this] { return AllFinished(); }));
    test::DrainQueue();
    EXPECT_TRUE(Trace_.empty());
    // Nothing unverified carries the name; what arrived waits for the next
    // run under the name of its partial file, and nothing else stays.
    EXPECT_FALSE(fs::exists(Dest_ / "slow.bin"));
    for (const std::string& leftover : test::StagedLeftovers(Dir_.Path())) {
        EXPECT_EQ(fs::path(leftover).filename().string(),
                  "slow.bin.qeva-" + test::Sha1Hex(std::string(1 << 20, 's')) + "-1048576.part");
    }
}

// A failed verification leaves no file under the final name, and a copy that
// was already there stays as it was.
TEST_F(DownloaderTest, UnverifiedFilesNeverTakeTheFinalName) {
    std::string packagePath = (Dir_.Path() / "demo.qeva-package").string();
    test::WriteZip(packagePath, {{"a.txt", "tampered"}, {"big.bin", std::string(100000, 'b')}});
    struct Case {
        const char* what;
        bool fromPackage;
        const char* stale;  // present before, or null
        std::string listedName;
        std::string listedContent;
        const char* failure;
    };
    const Case cases[] = {
        {"wrong bytes served", false, nullptr, "a.txt", "original", "hash does not match"},
        {"wrong bytes served over a stale copy", false, "stale", "a.txt", "original",
         "hash does not match"},
        {"wrong bytes in the package", true, nullptr, "a.txt", "original", "hash does not match"},
        // Its digest is right, its size is not what the descriptor lists.
        {"package member larger than listed", true, "stale", "big.bin", std::string(10, 'b'),
         "are listed"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NextCase("/unverified" + std::to_string(++number));
        Package_.Source = c.fromPackage ? packagePath : "";
        Serve(c.listedName, "tampered");
        if (c.stale != nullptr) {
            test::WriteFile(Dest_ / c.listedName, c.stale);
        }
        TFileEntry& entry = List(c.listedName, c.listedContent);
        if (c.listedName == "big.bin") {
            entry.Sha1 = test::Sha1Hex(std::string(100000, 'b'));
        }
        Run(1);
        ASSERT_EQ(Trace_.size(), 2u);
        EXPECT_NE(Trace_[0].find(c.failure), std::string::npos) << Trace_[0];
        if (c.stale != nullptr) {
            EXPECT_EQ(test::ReadFile(Dest_ / c.listedName), c.stale);
        } else {
            EXPECT_FALSE(fs::exists(Dest_ / c.listedName));
        }
        EXPECT_TRUE(test::StagedLeftovers(Dir_.Path()).empty());
    }
}

// Links planted in the destination: one where a file belongs is replaced by
// the fetched file (its target, even when it matches, is never trusted), and
// one leading out of the destination as a directory is refused.
TEST_F(DownloaderTest, PlantedLinksNeverLeadOutOfTheDestination) {
    fs::path outside = Dir_.Path() / "outside";
    test::WriteFile(outside / "a.txt", "fresh");
    test::WriteFile(outside / "b.txt", "untouched");
    fs::create_directories(Dest_);
    try {
        fs::create_symlink(outside / "b.txt", Dest_ / "b.txt");
        fs::create_symlink(outside / "a.txt", Dest_ / "a.txt");
        fs::create_directory_symlink(outside, Dest_ / "sub");
    } catch (const fs::filesystem_error&) {
        GTEST_SKIP() << "no symbolic links here";
    }
    Serve("a.txt", "fresh");
    Serve("b.txt", "bravo");
    Serve("sub/c.txt", "charlie");
    List("a.txt", "fresh");
    List("b.txt", "bravo");
    Run(1);
    EXPECT_EQ(Trace_,
              (std::vector<std::string>{"#01 a.txt", "pkFetched 5", "#01 b.txt", "pkFetched 5"}));
    // A failure ends the downloader at once, whatever else it has in flight:
    // the refused directory comes alone.
    Descriptor_.Files.clear();
    NextRun();
    List("sub/c.txt", "charlie");
    Run(1);
    ASSERT_EQ(Trace_.size(), 2u);
    EXPECT_NE(Trace_[0].find("FAILED: Refused directory"), std::string::npos) << Trace_[0];
    for (const char* name : {"a.txt", "b.txt"}) {
        EXPECT_FALSE(fs::is_symlink(Dest_ / name)) << name;
    }
    EXPECT_EQ(test::ReadFile(Dest_ / "b.txt"), "bravo");
    EXPECT_EQ(test::ReadFile(outside / "b.txt"), "untouched");
    EXPECT_FALSE(fs::exists(outside / "c.txt"));
    EXPECT_TRUE(test::StagedLeftovers(Dir_.Path()).empty());
}

// A refused directory stays refused for every downloader that comes to it:
// the checks they share remember only the directories that passed.
TEST_F(DownloaderTest, ARefusedDirectoryIsRefusedToEveryDownloader) {
    fs::path outside = Dir_.Path() / "outside";
    fs::create_directories(outside);
    fs::create_directories(Dest_);
    try {
        fs::create_directory_symlink(outside, Dest_ / "sub");
    } catch (const fs::filesystem_error&) {
        GTEST_SKIP() << "no symbolic links here";
    }
    for (const char* name : {"sub/c.txt", "sub/d.txt"}) {
        Serve(name, name);
        List(name, name);
    }
    Run(2);
    ASSERT_EQ(Trace_.size(), 4u);
    EXPECT_EQ(Count("pkFailed"), 2u);
    for (const std::string& line : Trace_) {
        if (line.rfind('#', 0) == 0) {
            EXPECT_NE(line.find("FAILED: Refused directory"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(fs::is_empty(outside));
}

// A name that begins with separators lands below the destination, as the
// join would put it; its request keeps the name as listed.
TEST_F(DownloaderTest, LeadingSeparatorsAreDroppedFromTheLocalPath) {
    Server_.On("/files//lead.txt", TScriptedResponse::Ok("lead"));
    Server_.On("/files/\\sub\\deep.txt", TScriptedResponse::Ok("deep"));
    Server_.On("/files//sub/deep.txt", TScriptedResponse::Ok("deep"));
    List("/lead.txt", "lead");
    List("\\sub\\deep.txt", "deep");
    Run(1);
    EXPECT_EQ(Count("pkFetched"), 2u);
    EXPECT_EQ(test::ReadFile(Dest_ / "lead.txt"), "lead");
    EXPECT_EQ(test::ReadFile(Dest_ / "sub" / "deep.txt"), "deep");
}

TEST_F(DownloaderTest, PackageModeTakesFilesOutOfThePackage) {
    std::string packagePath = (Dir_.Path() / "demo.qeva-package").string();
    test::WriteZip(packagePath,
                   {{"META-INF/qeva-launch-descriptor.xml", "<x/>"}, {"lib/a.jar", "alpha"}});
    Package_.Source = packagePath;
    List("lib/a.jar", "alpha");
    List("missing.txt", "absent");
    Run(1);
    EXPECT_EQ(Trace_, (std::vector<std::string>{
                          "#01 " + ToNativeSeparators("lib/a.jar"), "pkFetched 5",
                          "#01 missing.txt\r\n ^ FAILED: Unable to fetch.", "pkFailed 0"}));
    // The run failed: what it brought waits in the staging place, and the
    // installed version is untouched.
    EXPECT_EQ(test::ReadFile(Staging() / "lib" / "a.jar"), "alpha");
    EXPECT_FALSE(fs::exists(Dest_ / "lib" / "a.jar"));
    EXPECT_TRUE(Server_.Requests().empty());
}

// An archive marked for this platform is unpacked after it is fetched, and its
// unpacked files are restored when it is later found intact.
TEST_F(DownloaderTest, MarkedArchivesAreUnpackedAndKeptWhole) {
    std::string jar = (Dir_.Path() / "jre.zip").string();
    test::WriteZip(jar, {{"bin/java.exe", "java"}, {"META-INF/MANIFEST.MF", "m"}});
    std::string content = test::ReadFile(jar);
    Serve("jre.zip", content);
    List("jre.zip", content, GetPlatform());
    List("other.zip", content, "another-platform");
    Serve("other.zip", content);
    Run(1);
    EXPECT_EQ(test::ReadFile(Dest_ / "bin" / "java.exe"), "java");
    EXPECT_FALSE(fs::exists(Dest_ / "META-INF"));

    fs::remove(Dest_ / "bin" / "java.exe");
    NextRun();
    Run(1);
    EXPECT_EQ(Trace_[0], "pkSkipped " + std::to_string(content.size()));
    EXPECT_EQ(test::ReadFile(Dest_ / "bin" / "java.exe"), "java");
}

// A transfer that fails for a transient reason is tried again, up to three
// times, each retry announced on a line of its own; anything else, and the
// failure of the last try, fails the entry with the usual line.
TEST_F(DownloaderTest, TransientFailuresAreTriedAgain) {
    using test::TestHttpServer;
    const std::string content(100000, 'r');
    struct Case {
        const char* what;
        TestHttpServer::THandler handler;
        std::size_t retries;
        std::string retryReason;  // the start of it
        std::string failure;      // empty: the file arrives
    };
    const Case cases[] = {
        {"503 twice",
         TestHttpServer::FailFirst(2, TScriptedResponse::WithStatus(503),
                                   TestHttpServer::ServeFile(content)),
         2, "Unexpected response status code: 503", ""},
        {"cut short twice",
         TestHttpServer::FailFirst(2, CutAfter(content, 30000), TestHttpServer::ServeFile(content)),
         2, "transfer closed", ""},
        {"closed without an answer",
         TestHttpServer::FailFirst(1, TScriptedResponse::Close(),
                                   TestHttpServer::ServeFile(content)),
         1, "Invalid protocol version", ""},
        {"504 every time",
         TestHttpServer::FailFirst(4, TScriptedResponse::WithStatus(504),
                                   TestHttpServer::ServeFile(content)),
         3, "Unexpected response status code: 504", "Unexpected response status code: 504"},
        {"404 is final",
         TestHttpServer::FailFirst(1, TScriptedResponse::WithStatus(404),
                                   TestHttpServer::ServeFile(content)),
         0, "", "Unexpected response status code: 404"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NextCase("/retry" + std::to_string(++number));
        const std::size_t requestsBefore = Server_.Requests().size();
        Server_.On(ServePath_ + "/a.bin", c.handler);
        List("a.bin", content);
        Run(1);
        ASSERT_EQ(Trace_.size(), c.retries + 2);
        for (std::size_t i = 0; i < c.retries; ++i) {
            EXPECT_EQ(Trace_[i].rfind("#01 a.bin: retrying (" + std::to_string(i + 1) +
                                          " of 3) after " + c.retryReason,
                                      0),
                      0u)
                << Trace_[i];
        }
        if (c.failure.empty()) {
            EXPECT_EQ(Trace_[c.retries], "#01 a.bin");
            EXPECT_EQ(Trace_[c.retries + 1], "pkFetched 100000");
            EXPECT_EQ(test::ReadFile(Dest_ / "a.bin"), content);
        } else {
            EXPECT_EQ(Trace_[c.retries], "#01 a.bin\r\n ^ FAILED: " + c.failure);
            EXPECT_EQ(Trace_[c.retries + 1], "pkFailed 0");
            EXPECT_FALSE(fs::exists(Dest_ / "a.bin"));
        }
        EXPECT_EQ(Server_.Requests().size() - requestsBefore, c.retries + 1);
    }
}

// A transfer that keeps moving, but too slowly for its limit (scaled to the
// file's size; shortened here), is cut off and tried again like a timed-out
// one, from where it stopped.
TEST_F(DownloaderTest, ATransferPastItsTotalLimitIsTriedAgain) {
    using test::TestHttpServer;
    const std::string content(20000, 's');
    // 1 s, and 1 s more for each MiB begun.
    TotalLimit_ = {std::chrono::milliseconds(1000), 1024 * 1024};
    Server_.On(ServePath_ + "/a.bin",
               TestHttpServer::FailFirst(
                   1, TScriptedResponse::Trickle(content, 200, std::chrono::milliseconds(100)),
                   TestHttpServer::ServeFile(content)));
    List("a.bin", content);
    Run(1);
    ASSERT_EQ(Trace_.size(), 3u);
    EXPECT_EQ(Trace_[0].rfind("#01 a.bin: retrying (1 of 3) after No complete answer within 2 "
                              "seconds",
                              0),
              0u)
        << Trace_[0];
    EXPECT_EQ(Trace_[1], "#01 a.bin");
    EXPECT_EQ(Trace_[2], "pkFetched 20000");
    EXPECT_EQ(test::ReadFile(Dest_ / "a.bin"), content);
}

TEST_F(DownloaderTest, CancelEndsAWaitingRetryAtOnce) {
    RetryDelays_.fill(std::chrono::hours(1));
    Server_.On("/files/a.bin", TScriptedResponse::WithStatus(503));
    List("a.bin", "alpha");
    Launch(1);
    ASSERT_TRUE(test::PumpUntil([this] { return Count("#01 a.bin: retrying (1 of 3)") == 1; }));
    Downloaders_[0]->Terminate();
    ASSERT_TRUE(test::PumpUntil([this] { return AllFinished(); }));
    test::DrainQueue();
    EXPECT_EQ(Trace_.size(), 1u);
    EXPECT_EQ(Server_.Requests().size(), 1u);
}

// A transfer cut off goes on where it stopped, with "Range: bytes=N-"; a
// server that answers with the whole file, or with a part that does not fit,
// gets the file from its start instead.
TEST_F(DownloaderTest, CutTransfersResumeWhereTheyStopped) {
    using test::TestHttpServer;
    using test::TRangeHandling;
    const std::string content = [] {
        std::string bytes(100000, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(i * 7 + i / 251);
        }
        return bytes;
    }();
    struct Case {
        const char* what;
        TestHttpServer::THandler handler;
        std::vector<std::string> ranges;  // asked for, request by request
    };
    const Case cases[] = {
        {"cut every 30000 bytes",
         TestHttpServer::ServeFile(content, TRangeHandling::Honour, 30000),
         {"", "bytes=30000-", "bytes=60000-", "bytes=90000-"}},
        {"Range ignored",
         TestHttpServer::FailFirst(1, CutAfter(content, 30000),
                                   TestHttpServer::ServeFile(content, TRangeHandling::Ignore)),
         {"", "bytes=30000-"}},
        {"wrong Content-Range",
         TestHttpServer::FailFirst(
             1, CutAfter(content, 30000),
             TestHttpServer::ServeFile(content, TRangeHandling::WrongContentRange)),
         {"", "bytes=30000-", ""}},
        {"Content-Length one byte beyond the range",
         TestHttpServer::FailFirst(
             1, CutAfter(content, 30000),
             TestHttpServer::ServeFile(content, TRangeHandling::LongContentLength)),
         {"", "bytes=30000-", ""}},
        {"Content-Length of the whole file",
         TestHttpServer::FailFirst(
             1, CutAfter(content, 30000),
             TestHttpServer::ServeFile(content, TRangeHandling::WholeContentLength)),
         {"", "bytes=30000-", ""}},
        {"416 to the range",
         TestHttpServer::FailFirst(
             1, CutAfter(content, 30000),
             [whole = TestHttpServer::ServeFile(content)](const test::TRecordedRequest& Request) {
                 return Request.Header("Range").empty() ? whole(Request)
                                                        : TScriptedResponse::WithStatus(416);
             }),
         {"", "bytes=30000-", ""}},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NextCase("/resume" + std::to_string(++number));
        const std::size_t requestsBefore = Server_.Requests().size();
        Server_.On(ServePath_ + "/a.bin", c.handler);
        List("a.bin", content);
        Run(1);
        const auto requests = Server_.Requests();
        std::vector<std::string> ranges;
        for (std::size_t i = requestsBefore; i < requests.size(); ++i) {
            ranges.push_back(requests[i].Header("Range"));
        }
        EXPECT_EQ(ranges, c.ranges);
        ASSERT_GE(Trace_.size(), 2u);
        EXPECT_EQ(Count("#01 a.bin: retrying ("), Trace_.size() - 2);
        EXPECT_EQ(Trace_[Trace_.size() - 2], "#01 a.bin");
        EXPECT_EQ(Trace_.back(), "pkFetched 100000");
        EXPECT_EQ(test::ReadFile(Dest_ / "a.bin"), content);
        EXPECT_TRUE(test::StagedLeftovers(Dir_.Path()).empty());
    }
}

// The part a failed run leaves is taken up by the next one; a part that
// spoils the digest costs one more transfer of the whole file.
TEST_F(DownloaderTest, TheNextRunTakesUpWhatAFailedRunLeft) {
    using test::TestHttpServer;
    const std::string content(100000, 'n');
    const std::string partial = "a.bin.qeva-" + test::Sha1Hex(content) + "-100000.part";
    Server_.On("/files/a.bin",
               TestHttpServer::ServeFile(content, test::TRangeHandling::Honour, 20000));
    List("a.bin", content);
    Run(1);
    ASSERT_EQ(Trace_.size(), 5u);
    EXPECT_EQ(Trace_[3].rfind("#01 a.bin\r\n ^ FAILED: ", 0), 0u) << Trace_[3];
    EXPECT_EQ(fs::file_size(Staging() / partial), 80000u);
    EXPECT_FALSE(fs::exists(Dest_ / "a.bin"));

    struct Case {
        const char* what;
        std::string leftover;  // the partial file as the next run finds it
        std::vector<std::string> ranges;
    };
    const Case cases[] = {
        {"left by the failed run", test::ReadFile(Staging() / partial), {"bytes=80000-"}},
        {"spoilt", std::string(50000, 'x'), {"bytes=50000-", ""}},
        {"whole but spoilt", std::string(100000, 'x'), {""}},
    };
    Server_.On("/files/a.bin", TestHttpServer::ServeFile(content));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NextRun();
        fs::remove_all(Dest_);
        test::WriteFile(Staging() / partial, c.leftover);
        const std::size_t requestsBefore = Server_.Requests().size();
        Run(1);
        EXPECT_EQ(Trace_, (std::vector<std::string>{"#01 a.bin", "pkFetched 100000"}));
        EXPECT_EQ(test::ReadFile(Dest_ / "a.bin"), content);
        const auto requests = Server_.Requests();
        std::vector<std::string> ranges;
        for (std::size_t i = requestsBefore; i < requests.size(); ++i) {
            ranges.push_back(requests[i].Header("Range"));
        }
        EXPECT_EQ(ranges, c.ranges);
        EXPECT_TRUE(test::StagedLeftovers(Dir_.Path()).empty());
    }
}

// A directory where a partial file belongs goes with all in it, as a stale
// partial file does; a link inside is removed, never followed.
TEST_F(DownloaderTest, ADirectoryWhereThePartialFileBelongsIsRemoved) {
    const std::string content(1000, 'd');
    const fs::path partial = Staging() / ("a.bin.qeva-" + test::Sha1Hex(content) + "-1000.part");
    const fs::path outside = Dir_.Path() / "outside";
    test::WriteFile(outside / "keep.txt", "untouched");
    test::WriteFile(partial / "sub" / "x.txt", "x");
    test::WriteFile(partial / "y.txt", "y");
    std::error_code noLinks;
    fs::create_directory_symlink(outside, partial / "sub" / "link", noLinks);
    Serve("a.bin", content);
    List("a.bin", content);
    Run(1);
    EXPECT_EQ(Trace_, (std::vector<std::string>{"#01 a.bin", "pkFetched 1000"}));
    EXPECT_EQ(test::ReadFile(Dest_ / "a.bin"), content);
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
    EXPECT_EQ(test::ReadFile(outside / "keep.txt"), "untouched");
}

// Partial files for digests no longer listed, or older than a week, go with
// the next run of the destination; the others wait for theirs.
TEST_F(DownloaderTest, StalePartialFilesAreSweptAway) {
    const std::string listed = test::Sha1Hex("alpha");
    const std::string unlisted = test::Sha1Hex("gone");
    test::WriteFile(Dest_ / "a.txt", "alpha");
    List("a.txt", "alpha");
    const fs::path fresh = Dest_ / ("b.txt.qeva-" + listed + "-5.part");
    const fs::path old = Dest_ / ("c.txt.qeva-" + listed + "-5.part");
    const fs::path other = Dest_ / "sub" / ("d.txt.qeva-" + unlisted + "-4.part");
    const fs::path foreign = Dest_ / "e.txt.qeva-0123456789abcdef.part";
    for (const fs::path& path : {fresh, old, other, foreign}) {
        test::WriteFile(path, "part");
    }
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    Run(1);
    EXPECT_EQ(Trace_.back(), "#01 a.txt Hash Matched. Skip.");
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(other));
    EXPECT_TRUE(fs::exists(foreign));
}

// Against an HTTP/2 server, over TLS as on the internet: the downloaders'
// requests travel as streams of one connection, many more at once than there
// are downloaders.
class DownloaderOverStreamsTest : public DownloaderTest {
  protected:
    void SetUp() override {
        DownloaderTest::SetUp();
        if (!H2_.Available()) {
            GTEST_SKIP() << H2_.Reason();
        }
        CaFile_ = std::string(QEVA_TEST_TLS_DIR) + "/ca.pem";
        Descriptor_.Base = H2_.Url("/files");
    }

    // Files of a few sizes, some larger than a frame, each listed and
    // served; returns their contents by name.
    std::map<std::string, std::string> ListMany(int Count) {
        std::map<std::string, std::string> contents;
        for (int i = 0; i < Count; ++i) {
            const std::string name =
                "d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".bin";
            std::string content(static_cast<std::size_t>(i % 7 == 0 ? 70000 + i : 17 * i), 'x');
            for (std::size_t at = 0; at < content.size(); at += 97) {
                content[at] = static_cast<char>('a' + i % 26);
            }
            H2_.On("/files/" + name, test::TestH2Server::TAnswer::Ok(content));
            List(name, content);
            contents[ToNativeSeparators(name)] = content;
        }
        return contents;
    }

    // Each listed file once: its line, at once followed by its event.
    void ExpectOneLineAndEventEach(const std::map<std::string, std::string>& Contents) {
        std::set<std::string> reported;
        for (std::size_t i = 0; i + 1 < Trace_.size(); ++i) {
            const std::string& line = Trace_[i];
            if (line.rfind('#', 0) != 0 || line.find(": retrying (") != std::string::npos) {
                continue;
            }
            const std::string name = line.substr(4);
            ASSERT_TRUE(Contents.contains(name)) << line;
            EXPECT_TRUE(reported.insert(name).second) << line;
            EXPECT_EQ(Trace_[i + 1], "pkFetched " + std::to_string(Contents.at(name).size()))
                << line;
        }
        EXPECT_EQ(reported.size(), Contents.size());
        EXPECT_EQ(Count("pkFetched"), Contents.size());
        for (const auto& [name, content] : Contents) {
            EXPECT_EQ(test::ReadFile(Dest_ / fs::path(ToForwardSlashes(name))), content) << name;
        }
        EXPECT_TRUE(test::StagedLeftovers(Dir_.Path()).empty());
    }

    test::TestH2Server H2_{QEVA_TEST_TLS_DIR};
};

TEST_F(DownloaderOverStreamsTest, ManyFilesTravelAsStreamsOfOneConnection) {
    // Answers that take a while, as across the internet, let the requests
    // pile up on the server.
    H2_.SetDelay(std::chrono::milliseconds(20));
    const auto contents = ListMany(400);
    Run(10);
    ExpectOneLineAndEventEach(contents);
    EXPECT_EQ(H2_.ConnectionCount(), 1);
    EXPECT_EQ(H2_.Requests().size(), contents.size());
    EXPECT_GT(H2_.MostOpenStreams(), 10);
    EXPECT_LE(H2_.MostOpenStreams(), static_cast<int>(10 * TDownloader::kInFlightOverStreams));
    EXPECT_EQ(Transfers_->Multiplexing(), HttpPool::TMultiplexing::mxStreams);
}

// A stream the server resets is a transient failure like a reset
// connection: tried again after a pause, while the other files go on. One
// reset before any answer libcurl may try again by itself, on a new
// connection; one in the middle of a body is the downloader's to retry.
TEST_F(DownloaderOverStreamsTest, AResetStreamIsTriedAgainLikeAnyTransientFailure) {
    using test::TestH2Server;
    const auto contents = ListMany(60);
    std::map<std::string, bool> failing;  // name: cut in the middle of its body
    for (const auto& [name, content] : contents) {
        if (failing.size() < 8 && content.size() > 100 && name.find("f1") != std::string::npos) {
            const bool cut = failing.size() % 2 == 0;
            failing[name] = cut;
            H2_.On("/files/" + ToForwardSlashes(name),
                   TestH2Server::FailFirst(
                       1,
                       cut ? TestH2Server::TAnswer::CutByReset(content, content.size() / 2)
                           : TestH2Server::TAnswer::Reset(),
                       TestH2Server::TAnswer::Ok(content)));
        }
    }
    ASSERT_EQ(failing.size(), 8u);
    Run(10);
    ExpectOneLineAndEventEach(contents);
    std::size_t retried = 0;
    for (const auto& [name, cut] : failing) {
        std::size_t retries = 0;
        for (const std::string& line : Trace_) {
            if (line.find(" " + name + ": retrying (1 of 3) after ") != std::string::npos) {
                ++retries;
            }
        }
        EXPECT_EQ(retries, cut ? 1u : retries) << name;
        EXPECT_LE(retries, 1u) << name;
        retried += retries;
    }
    EXPECT_EQ(Count("#"), contents.size() + retried);
    EXPECT_EQ(Count("pkFailed"), 0u);

    // Cut every time: three more tries, then the entry fails as usual.
    NextCase();
    H2_.On("/files/a.bin", TestH2Server::TAnswer::CutByReset(std::string(5000, 'a'), 1000));
    List("a.bin", std::string(5000, 'a'));
    Run(1);
    ASSERT_EQ(Trace_.size(), 5u);
    EXPECT_EQ(Count("#01 a.bin: retrying ("), 3u);
    EXPECT_NE(Trace_[0].find("INTERNAL_ERROR"), std::string::npos) << Trace_[0];
    EXPECT_EQ(Trace_[3].rfind("#01 a.bin\r\n ^ FAILED: ", 0), 0u) << Trace_[3];
    EXPECT_NE(Trace_[3].find("INTERNAL_ERROR"), std::string::npos) << Trace_[3];
    EXPECT_EQ(Trace_[4], "pkFailed 0");
}

// A server that refuses streams beyond a few at once, whatever it
// announced: every file still arrives.
TEST_F(DownloaderOverStreamsTest, AServerThatRefusesMoreStreamsGetsThemAgain) {
    H2_.SetDelay(std::chrono::milliseconds(5));
    H2_.SetRefuseBeyond(4);
    const auto contents = ListMany(200);
    Run(10);
    ExpectOneLineAndEventEach(contents);
    EXPECT_EQ(Count("pkFailed"), 0u);
    EXPECT_GT(H2_.RefusedStreams(), 0);
    EXPECT_LE(H2_.MostOpenStreams(), static_cast<int>(10 * TDownloader::kInFlightOverStreams));
}

// Cancel with a hundred transfers in flight, whose answers never come: every
// downloader ends, and nothing more is reported.
TEST_F(DownloaderOverStreamsTest, CancelEndsEveryTransferInFlightAtOnce) {
    using test::TestH2Server;
    // The first answer shows the server multiplexes; the others never come.
    H2_.On("/files/first.bin", TestH2Server::TAnswer::Ok("first"));
    List("first.bin", "first");
    for (int i = 0; i < 300; ++i) {
        const std::string name = "held" + std::to_string(i) + ".bin";
        H2_.On("/files/" + name, TestH2Server::TAnswer::Hold());
        List(name, "never sent " + std::to_string(i));
    }
    Launch(10);
    ASSERT_TRUE(test::PumpUntil([this] { return H2_.OpenStreams() >= 50; })) << H2_.OpenStreams();
    for (const auto& downloader : Downloaders_) {
        downloader->Terminate();
    }
    ASSERT_TRUE(test::PumpUntil([this] { return AllFinished(); }));
    test::DrainQueue();
    ASSERT_EQ(Trace_.size(), 2u);
    EXPECT_EQ(Trace_[0].substr(3), " first.bin");
    EXPECT_EQ(Trace_[1], "pkFetched 5");
    // With the run's connections gone, the server holds no stream.
    Downloaders_.clear();
    Transfers_.reset();
    EXPECT_TRUE(test::PumpUntil([this] { return H2_.OpenStreams() == 0; })) << H2_.OpenStreams();
    // Nothing was switched in: the one file brought waits in the staging
    // place.
    for (const auto& entry : fs::directory_iterator(Dest_)) {
        EXPECT_EQ(entry.path().filename(), UpdateDirName());
    }
    for (const auto& entry : fs::directory_iterator(Staging())) {
        EXPECT_EQ(entry.path().filename(), "first.bin");
    }
}

}  // namespace
}  // namespace qeva
