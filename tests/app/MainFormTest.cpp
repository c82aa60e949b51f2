#include "app/MainForm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/FakeView.h"
#include "core/Logger.h"
#include "files/ZipFixture.h"
#include "support/TestHttpServer.h"
#include "support/TestSigning.h"
#include "support/TestSupport.h"
#include "util/Platform.h"

namespace qeva {
namespace {

namespace fs = std::filesystem;
using test::TScriptedResponse;

std::string Attribute(const std::string& Text) {
    std::string escaped;
    for (char c : Text) {
        escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
    }
    return escaped;
}

// A run against a loopback server: the descriptor is signed for each request
// with the nonce the launcher sent, the files are served under /files/.
class MainFormRun : public ::testing::Test {
  protected:
    void SetUp() override {
        Log.TakeText();
        Destination_ = Dir_.Path() / "app";
        Program_ = (Destination_ / ("app" + std::string(QEVA_TEST_APP_SUFFIX))).string();
    }

    void TearDown() override {
        Form_.reset();
        test::DrainQueue();
        Log.TakeText();
    }

    void AddFile(const std::string& Name, const std::string& Content) {
        Files_[Name] = Content;
        Server_.On("/files/" + Name, TScriptedResponse::Ok(Content));
    }

    // The application: the test program copied into the destination, not
    // part of the descriptor's files.
    void PlaceApplication() {
        fs::create_directories(Destination_);
        fs::copy_file(QEVA_TEST_APP, Program_, fs::copy_options::overwrite_existing);
        fs::permissions(Program_, fs::perms::owner_all, fs::perm_options::add);
    }

    void PlaceFile(const std::string& Name, const std::string& Content) {
        test::WriteFile(Destination_ / Name, Content);
    }

    std::string Document(const std::string& Nonce, bool Optimistic,
                         const std::vector<std::string>& Args) const {
        std::string xml = "<qeva-launch-descriptor version=\"1.0\" app=\"demo\" base=\"" +
                          Server_.Url("/files") + "\" destination=\"" +
                          Attribute(Destination_.string()) + "\" optimistic=\"" +
                          (Optimistic ? "true" : "false") + "\" nonce=\"" + Nonce + "\">\n";
        for (const auto& [name, content] : Files_) {
            xml += "  <file name=\"" + name + "\" size=\"" + std::to_string(content.size()) +
                   "\" sha1=\"" + test::Sha1Hex(content) + "\"" +
                   (Modes_.count(name) ? " chmod=\"" + Modes_.at(name) + "\"" : "") + "/>\n";
        }
        xml += "  <launch path=\"/app" + std::string(QEVA_TEST_APP_SUFFIX) + "\"/>\n";
        for (const auto& arg : Args) {
            xml += "  <arg value=\"" + arg + "\"/>\n";
        }
        xml += "  <signature value=\"\"/>\n</qeva-launch-descriptor>\n";
        return test::SignDocumentForTests(xml);
    }

    // The application says that it started, sleeps for `Seconds` and ends
    // with code 0.
    void ServeDescriptor(bool Optimistic, int Seconds = 0) {
        std::vector<std::string> args{"out=application started",
                                      "sleep=" + std::to_string(Seconds * 1000)};
        Server_.On("/launch.xml", [this, Optimistic, args](const test::TRecordedRequest& Request) {
            return TScriptedResponse::Ok(Document(Request.Header("Qeva-Nonce"), Optimistic, args));
        });
    }

    void Start(const std::string& Location) {
        Form_ = std::make_unique<TMainForm>(View_);
        Form_->StartRun(Location);
    }

    void StartFromServer() { Start(Server_.Url("/launch.xml")); }

    bool RunUntil(const std::function<bool()>& Done) { return test::PumpUntil(Done); }

    bool Logged(const std::string& Line) const {
        return std::find(Log.Lines().begin(), Log.Lines().end(), Line) != Log.Lines().end();
    }

    int FileRequests() const {
        int count = 0;
        for (const auto& request : Server_.Requests()) {
            count += request.Target.rfind("/files/", 0) == 0 ? 1 : 0;
        }
        return count;
    }

    test::TempDir Dir_;
    fs::path Destination_;
    std::string Program_;
    test::TestHttpServer Server_;
    std::map<std::string, std::string> Files_;
    std::map<std::string, std::string> Modes_;  // "chmod" by file name
    test::FakeView View_;
    std::unique_ptr<TMainForm> Form_;
};

TEST_F(MainFormRun, CreationShowsTheBannerFoldsTheLogAndStartsNothing) {
    Form_ = std::make_unique<TMainForm>(View_);
    ASSERT_FALSE(View_.Memo.empty());
    EXPECT_EQ(View_.Memo.front().rfind("Qeva Launcher v" QEVA_VERSION " for ", 0), 0u)
        << View_.Memo[0];
    EXPECT_NE(View_.Memo.front().find(", running from "), std::string::npos);
    EXPECT_TRUE(View_.Marquee);
    EXPECT_TRUE(View_.Folded);
    EXPECT_EQ(Form_->State(), rsVerifying);
    EXPECT_TRUE(Server_.Requests().empty());
}

TEST_F(MainFormRun, DownloadsEverythingStartsTheApplicationAndClosesAfterASecond) {
    // The application itself is one of the files; "chmod" makes it runnable
    // where the file system has access modes.
    const std::string app = "app" + std::string(QEVA_TEST_APP_SUFFIX);
    AddFile(app, test::ReadFile(QEVA_TEST_APP));
    Modes_[app] = "755";
    AddFile("a.txt", "alpha");
    AddFile("lib/b.bin", std::string(100000, 'b'));
    ServeDescriptor(false);
    StartFromServer();
    ASSERT_TRUE(RunUntil([&] { return Form_->State() == rsDone || Form_->State() == rsAborted; }))
        << testing::PrintToString(Log.Lines()) << testing::PrintToString(View_.EventLog);
    ASSERT_EQ(Form_->State(), rsDone)
        << testing::PrintToString(Log.Lines()) << testing::PrintToString(View_.EventLog);
    EXPECT_EQ(View_.Labels, (std::vector<std::string>{"Downloading...", "Finished."}));
    EXPECT_EQ(View_.Button, "Hide");
    EXPECT_EQ(Form_->ProcessedBytes(), 100005 + static_cast<std::int64_t>(Files_[app].size()));
    EXPECT_EQ(View_.Position, View_.Maximum);
    EXPECT_EQ(test::ReadFile(Destination_ / "lib" / "b.bin"), Files_["lib/b.bin"]);
    EXPECT_TRUE(Logged("Done."));
    EXPECT_EQ(View_.TimerInterval, 1000);
    EXPECT_TRUE(View_.EventLog.empty());

    Form_->ShutdownTimerTimer();
    EXPECT_EQ(View_.Closes, 1);
    EXPECT_TRUE(fs::exists(Destination_ / ".lock"));
    Form_.reset();
    EXPECT_FALSE(fs::exists(Destination_ / ".lock"));
    ASSERT_EQ(View_.EventLog.size(), 1u);
    EXPECT_FALSE(View_.EventLog[0].second);
    EXPECT_NE(View_.EventLog[0].first.find("Done.\r\n"), std::string::npos);
}

TEST_F(MainFormRun, FilesAlreadyPresentAreOnlyCountedAndNeverFetched) {
    PlaceApplication();
    AddFile("a.txt", "alpha");
    AddFile("b.txt", "beta");
    PlaceFile("a.txt", "alpha");
    PlaceFile("b.txt", "beta");
    ServeDescriptor(false);
    StartFromServer();
    ASSERT_TRUE(RunUntil([&] { return Form_->State() == rsDone || Form_->State() == rsAborted; }));
    EXPECT_EQ(Form_->State(), rsDone);
    // The label stays "Verifying..." until everything is counted.
    EXPECT_EQ(View_.Labels, std::vector<std::string>{"Finished."});
    EXPECT_FALSE(View_.Marquee);
    EXPECT_EQ(FileRequests(), 0);
}

TEST_F(MainFormRun, OptimisticRunStartsFirstAndStopsWatchingAfterVerification) {
    PlaceApplication();
    // Large enough that its check outlasts the application's start, which
    // runs on another thread.
    const std::string content(16 << 20, 'a');
    AddFile("a.txt", content);
    PlaceFile("a.txt", content);
    ServeDescriptor(true, 3);
    StartFromServer();
    ASSERT_TRUE(RunUntil([&] { return Form_->State() == rsDone || Form_->State() == rsAborted; }))
        << testing::PrintToString(Log.Lines()) << testing::PrintToString(View_.EventLog);
    EXPECT_EQ(Form_->State(), rsDone)
        << testing::PrintToString(Log.Lines()) << testing::PrintToString(View_.EventLog);
    EXPECT_TRUE(Logged("All files found and sizes verified. Run optimistically."));
    // The application was started before the file was verified (a skipped
    // file's line follows its event, so it may come after "Done.").
    auto position = [&](const std::string& Part) {
        const auto& lines = Log.Lines();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(Part) != std::string::npos) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    ASSERT_TRUE(RunUntil([&] { return position(" a.txt Hash Matched. Skip.") >= 0; }));
    ASSERT_GE(position("$ "), 0);
    EXPECT_LT(position("$ "), position(" a.txt Hash Matched. Skip."));
}

TEST_F(MainFormRun, OptimisticMismatchFailsAndKillsTheApplication) {
    PlaceApplication();
    AddFile("a.txt", "alpha");
    PlaceFile("a.txt", "ALPHA");  // right size, wrong content
    ServeDescriptor(true, 30);
    StartFromServer();
    ASSERT_TRUE(RunUntil([&] { return Form_->State() == rsAborted; }))
        << testing::PrintToString(Log.Lines()) << testing::PrintToString(View_.EventLog);
    EXPECT_EQ(View_.Label, "Failed.");
    EXPECT_EQ(View_.Button, "Close");
    EXPECT_FALSE(View_.Folded);
    EXPECT_EQ(View_.Taskbar.back(), tsError);
    ASSERT_EQ(View_.EventLog.size(), 1u);
    EXPECT_TRUE(View_.EventLog[0].second);
    EXPECT_FALSE(fs::exists(Destination_ / ".lock"));
    // The launcher reports the kill; the run stays failed.
    ASSERT_TRUE(RunUntil([&] {
        return Logged(
            "ERROR: Launching the process: The process is terminated forecefuly. Hash mismatch "
            "detected?");
    })) << testing::PrintToString(Log.Lines())
        << testing::PrintToString(View_.EventLog);
    EXPECT_EQ(Form_->State(), rsAborted);
}

TEST_F(MainFormRun, APackageRunShowsUnpacking) {
    PlaceApplication();
    const std::string content = "from the package";
    Files_["data/x.txt"] = content;
    std::string document = Document("", false, {"out=application started"});
    std::string package = (Dir_.Path() / "demo.qeva-package").string();
    test::WriteZip(package,
                   {{"META-INF/qeva-launch-descriptor.xml", document}, {"data/x.txt", content}});
    Start(package);
    ASSERT_TRUE(RunUntil([&] { return Form_->State() == rsDone || Form_->State() == rsAborted; }))
        << testing::PrintToString(Log.Lines()) << testing::PrintToString(View_.EventLog);
    EXPECT_EQ(Form_->State(), rsDone)
        << testing::PrintToString(Log.Lines()) << testing::PrintToString(View_.EventLog);
    EXPECT_EQ(View_.Labels, (std::vector<std::string>{"Unpacking...", "Finished."}));
    EXPECT_EQ(test::ReadFile(Destination_ / "data" / "x.txt"), content);
}

TEST_F(MainFormRun, ADescriptorWithoutFilesStaysVerifyingUntilCancelled) {
    PlaceApplication();
    ServeDescriptor(false);
    StartFromServer();
    ASSERT_TRUE(RunUntil([&] { return fs::exists(Destination_ / ".lock"); }));
    ASSERT_TRUE(RunUntil([&] { return Logged("Destination: " + Destination_.string()); }));
    test::DrainQueue();
    EXPECT_EQ(Form_->State(), rsVerifying);
    EXPECT_TRUE(View_.Labels.empty());
    Form_->CancelButtonClick();
    EXPECT_EQ(Form_->State(), rsAborted);
    EXPECT_EQ(View_.Closes, 1);
    ASSERT_EQ(View_.EventLog.size(), 1u);
    EXPECT_TRUE(View_.EventLog[0].second);
    EXPECT_NE(View_.EventLog[0].first.find("Cancelled by the User.\r\n"), std::string::npos);
}

TEST_F(MainFormRun, ASecondRunOnTheSameDestinationFailsWithTheLockLine) {
    PlaceApplication();
    AddFile("a.txt", "alpha");
    ServeDescriptor(false);
    fs::create_directories(Destination_);
    std::string lockPath = Destination_.string() + platform::NativeSeparator() + ".lock";
    auto held = TLockFile::Open(lockPath);
    StartFromServer();
    ASSERT_TRUE(RunUntil([&] { return Form_->State() == rsAborted; }));
    // The failure wrote the log so far as the run's error entry.
    ASSERT_EQ(View_.EventLog.size(), 1u);
    EXPECT_NE(View_.EventLog[0].first.find("FATAL: Unable to create a lock file: \"" + lockPath +
                                           "\". Another instance of Qeva Launcher is running?\r\n"),
              std::string::npos)
        << View_.EventLog[0].first;
    EXPECT_EQ(View_.Label, "Failed.");
    EXPECT_EQ(FileRequests(), 0);
    // The first run's lock is untouched.
    EXPECT_TRUE(fs::exists(lockPath));
    EXPECT_THROW(TLockFile::Open(lockPath), std::exception);
}

TEST_F(MainFormRun, CancelDuringDownloadsStopsPromptlyAndFreezesTheDisplay) {
    PlaceApplication();
    TScriptedResponse slow = TScriptedResponse::Ok(std::string(4 << 20, 'x'));
    slow.ChunkSize = 4096;
    slow.ChunkPause = std::chrono::milliseconds(50);
    Files_["big.bin"] = std::string(4 << 20, 'x');
    Server_.On("/files/big.bin", slow);
    AddFile("small.txt", "small");
    ServeDescriptor(false);
    StartFromServer();
    ASSERT_TRUE(RunUntil([&] { return FileRequests() >= 1; }));
    Form_->CancelButtonClick();
    EXPECT_EQ(Form_->State(), rsAborted);
    std::size_t memo = View_.Memo.size();
    auto labels = View_.Labels;
    Form_.reset();  // waits for the downloaders, which end their transfers
    test::DrainQueue();
    EXPECT_EQ(View_.Memo.size(), memo);
    EXPECT_EQ(View_.Labels, labels);
    ASSERT_EQ(View_.EventLog.size(), 1u);
    EXPECT_TRUE(View_.EventLog[0].second);
    EXPECT_FALSE(fs::exists(Destination_ / ".lock"));
}

TEST_F(MainFormRun, LateEventsAfterTheEndChangeNothing) {
    Form_ = std::make_unique<TMainForm>(View_);
    Form_->CancelButtonClick();
    auto labels = View_.Labels;
    auto& descriptor = Form_->GetDescriptor();
    Form_->DescriptorDone(descriptor, 7);  // unknown results are ignored
    Form_->LogAdded(Log, "late line");
    EXPECT_EQ(View_.Labels, labels);
    EXPECT_EQ(Form_->State(), rsAborted);
    EXPECT_EQ(std::count(View_.Memo.begin(), View_.Memo.end(), "late line"), 0);
}

// A view without a "Close" button (a terminal) is closed by the failure
// itself; a window waits for the user.
TEST_F(MainFormRun, AFailureClosesOnlyAViewWithoutACloseButton) {
    for (bool closeButton : {true, false}) {
        test::FakeView view;
        view.CloseButton = closeButton;
        TMainForm form(view);
        form.StartRun(Server_.Url("/missing.xml"));
        ASSERT_TRUE(RunUntil([&] { return form.State() == rsAborted; }));
        EXPECT_EQ(view.Label, "Failed.");
        EXPECT_EQ(view.Closes, closeButton ? 0 : 1);
        EXPECT_EQ(form.Closed(), !closeButton);
        // The failure's entry is the only one: closing adds none.
        EXPECT_EQ(view.EventLog.size(), 1u);
    }
}

// An error that escapes a worker's event handler fails the run instead of
// leaving it waiting for an event that never comes.
TEST_F(MainFormRun, AnErrorEscapingAHandlerFailsTheRun) {
    AddFile("a.txt", "alpha");
    ServeDescriptor(false);
    test::WriteFile(Destination_, "a file where the destination directory belongs");
    StartFromServer();
    ASSERT_TRUE(RunUntil([&] { return Form_->State() == rsAborted; }));
    EXPECT_EQ(View_.Label, "Failed.");
    EXPECT_EQ(View_.Button, "Close");
    EXPECT_FALSE(View_.Folded);
    ASSERT_EQ(View_.EventLog.size(), 1u);
    EXPECT_NE(View_.EventLog[0].first.find("Unhandled Exception: Unable to create directory: \"" +
                                           Destination_.string() + "\"."),
              std::string::npos)
        << View_.EventLog[0].first;
    EXPECT_EQ(FileRequests(), 0);
}

TEST_F(MainFormRun, FoldingToggles) {
    Form_ = std::make_unique<TMainForm>(View_);
    EXPECT_TRUE(View_.Folded);
    Form_->ExpanderArrowClick();
    EXPECT_FALSE(View_.Folded);
    Form_->ExpanderArrowClick();
    EXPECT_TRUE(View_.Folded);
}

TEST(MainFormBar, TotalsBeyondTheBarsRangeAreScaled) {
    EXPECT_EQ(BarShiftFor(0), 0);
    EXPECT_EQ(BarShiftFor(INT32_MAX), 0);
    EXPECT_EQ(BarShiftFor(std::int64_t{1} << 31), 1);
    EXPECT_EQ(BarShiftFor(std::int64_t{5} << 40), 12);
}

}  // namespace
}  // namespace qeva
