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

std::string Attribute(const std::string& text) {
    std::string escaped;
    for (char c : text) {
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
        destination_ = dir_.Path() / "app";
        program_ = (destination_ / ("app" + std::string(QEVA_TEST_APP_SUFFIX))).string();
    }

    void TearDown() override {
        form_.reset();
        test::DrainQueue();
        Log.TakeText();
    }

    void AddFile(const std::string& name, const std::string& content) {
        files_[name] = content;
        server_.On("/files/" + name, TScriptedResponse::Ok(content));
    }

    // The application: the test program copied into the destination, not
    // part of the descriptor's files.
    void PlaceApplication() {
        fs::create_directories(destination_);
        fs::copy_file(QEVA_TEST_APP, program_, fs::copy_options::overwrite_existing);
        fs::permissions(program_, fs::perms::owner_all, fs::perm_options::add);
    }

    void PlaceFile(const std::string& name, const std::string& content) {
        test::WriteFile(destination_ / name, content);
    }

    std::string Document(const std::string& nonce, bool optimistic,
                         const std::vector<std::string>& args) const {
        std::string xml = "<qeva-launch-descriptor version=\"1.0\" app=\"demo\" base=\"" +
                          server_.Url("/files") + "\" destination=\"" +
                          Attribute(destination_.string()) + "\" optimistic=\"" +
                          (optimistic ? "true" : "false") + "\" nonce=\"" + nonce + "\">\n";
        for (const auto& [name, content] : files_) {
            xml += "  <file name=\"" + name + "\" size=\"" + std::to_string(content.size()) +
                   "\" sha1=\"" + test::Sha1Hex(content) + "\"" +
                   (modes_.count(name) ? " chmod=\"" + modes_.at(name) + "\"" : "") + "/>\n";
        }
        xml += "  <launch path=\"/app" + std::string(QEVA_TEST_APP_SUFFIX) + "\"/>\n";
        for (const auto& arg : args) {
            xml += "  <arg value=\"" + arg + "\"/>\n";
        }
        xml += "  <signature value=\"\"/>\n</qeva-launch-descriptor>\n";
        return test::SignDocumentForTests(xml);
    }

    // The application says that it started, sleeps for `seconds` and ends
    // with code 0.
    void ServeDescriptor(bool optimistic, int seconds = 0) {
        std::vector<std::string> args{"out=application started",
                                      "sleep=" + std::to_string(seconds * 1000)};
        server_.On("/launch.xml", [this, optimistic, args](const test::TRecordedRequest& request) {
            return TScriptedResponse::Ok(Document(request.Header("Qeva-Nonce"), optimistic, args));
        });
    }

    void Start(const std::string& location) {
        form_ = std::make_unique<TMainForm>(view_);
        form_->StartRun(location);
    }

    void StartFromServer() { Start(server_.Url("/launch.xml")); }

    bool RunUntil(const std::function<bool()>& done) { return test::PumpUntil(done); }

    bool Logged(const std::string& line) const {
        return std::find(Log.Lines().begin(), Log.Lines().end(), line) != Log.Lines().end();
    }

    int FileRequests() const {
        int count = 0;
        for (const auto& request : server_.Requests()) {
            count += request.Target.rfind("/files/", 0) == 0 ? 1 : 0;
        }
        return count;
    }

    test::TempDir dir_;
    fs::path destination_;
    std::string program_;
    test::TestHttpServer server_;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::string> modes_;  // "chmod" by file name
    test::FakeView view_;
    std::unique_ptr<TMainForm> form_;
};

TEST_F(MainFormRun, CreationShowsTheBannerFoldsTheLogAndStartsNothing) {
    form_ = std::make_unique<TMainForm>(view_);
    ASSERT_FALSE(view_.Memo.empty());
    EXPECT_EQ(view_.Memo.front().rfind("Qeva Launcher v" QEVA_VERSION " for ", 0), 0u)
        << view_.Memo[0];
    EXPECT_NE(view_.Memo.front().find(", running from "), std::string::npos);
    EXPECT_TRUE(view_.Marquee);
    EXPECT_TRUE(view_.Folded);
    EXPECT_EQ(form_->State(), rsVerifying);
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(MainFormRun, DownloadsEverythingStartsTheApplicationAndClosesAfterASecond) {
    // The application itself is one of the files; "chmod" makes it runnable
    // where the file system has access modes.
    const std::string app = "app" + std::string(QEVA_TEST_APP_SUFFIX);
    AddFile(app, test::ReadFile(QEVA_TEST_APP));
    modes_[app] = "755";
    AddFile("a.txt", "alpha");
    AddFile("lib/b.bin", std::string(100000, 'b'));
    ServeDescriptor(false);
    StartFromServer();
    ASSERT_TRUE(RunUntil([&] { return form_->State() == rsDone || form_->State() == rsAborted; }))
        << testing::PrintToString(Log.Lines()) << testing::PrintToString(view_.EventLog);
    ASSERT_EQ(form_->State(), rsDone)
        << testing::PrintToString(Log.Lines()) << testing::PrintToString(view_.EventLog);
    EXPECT_EQ(view_.Labels, (std::vector<std::string>{"Downloading...", "Finished."}));
    EXPECT_EQ(view_.Button, "Hide");
    EXPECT_EQ(form_->ProcessedBytes(), 100005 + static_cast<std::int64_t>(files_[app].size()));
    EXPECT_EQ(view_.Position, view_.Maximum);
    EXPECT_EQ(test::ReadFile(destination_ / "lib" / "b.bin"), files_["lib/b.bin"]);
    EXPECT_TRUE(Logged("Done."));
    EXPECT_EQ(view_.TimerInterval, 1000);
    EXPECT_TRUE(view_.EventLog.empty());

    form_->ShutdownTimerTimer();
    EXPECT_EQ(view_.Closes, 1);
    EXPECT_TRUE(fs::exists(destination_ / ".lock"));
    form_.reset();
    EXPECT_FALSE(fs::exists(destination_ / ".lock"));
    ASSERT_EQ(view_.EventLog.size(), 1u);
    EXPECT_FALSE(view_.EventLog[0].second);
    EXPECT_NE(view_.EventLog[0].first.find("Done.\r\n"), std::string::npos);
}

TEST_F(MainFormRun, FilesAlreadyPresentAreOnlyCountedAndNeverFetched) {
    PlaceApplication();
    AddFile("a.txt", "alpha");
    AddFile("b.txt", "beta");
    PlaceFile("a.txt", "alpha");
    PlaceFile("b.txt", "beta");
    ServeDescriptor(false);
    StartFromServer();
    ASSERT_TRUE(RunUntil([&] { return form_->State() == rsDone || form_->State() == rsAborted; }));
    EXPECT_EQ(form_->State(), rsDone);
    // The label stays "Verifying..." until everything is counted.
    EXPECT_EQ(view_.Labels, std::vector<std::string>{"Finished."});
    EXPECT_FALSE(view_.Marquee);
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
    ASSERT_TRUE(RunUntil([&] { return form_->State() == rsDone || form_->State() == rsAborted; }))
        << testing::PrintToString(Log.Lines()) << testing::PrintToString(view_.EventLog);
    EXPECT_EQ(form_->State(), rsDone)
        << testing::PrintToString(Log.Lines()) << testing::PrintToString(view_.EventLog);
    EXPECT_TRUE(Logged("All files found and sizes verified. Run optimistically."));
    // The application was started before the file was verified (a skipped
    // file's line follows its event, so it may come after "Done.").
    auto position = [&](const std::string& part) {
        const auto& lines = Log.Lines();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(part) != std::string::npos) {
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
    ASSERT_TRUE(RunUntil([&] { return form_->State() == rsAborted; }))
        << testing::PrintToString(Log.Lines()) << testing::PrintToString(view_.EventLog);
    EXPECT_EQ(view_.Label, "Failed.");
    EXPECT_EQ(view_.Button, "Close");
    EXPECT_FALSE(view_.Folded);
    EXPECT_EQ(view_.Taskbar.back(), tsError);
    ASSERT_EQ(view_.EventLog.size(), 1u);
    EXPECT_TRUE(view_.EventLog[0].second);
    EXPECT_FALSE(fs::exists(destination_ / ".lock"));
    // The launcher reports the kill; the run stays failed.
    ASSERT_TRUE(RunUntil([&] {
        return Logged(
            "ERROR: Launching the process: The process is terminated forecefuly. Hash mismatch "
            "detected?");
    })) << testing::PrintToString(Log.Lines())
        << testing::PrintToString(view_.EventLog);
    EXPECT_EQ(form_->State(), rsAborted);
}

TEST_F(MainFormRun, APackageRunShowsUnpacking) {
    PlaceApplication();
    const std::string content = "from the package";
    files_["data/x.txt"] = content;
    std::string document = Document("", false, {"out=application started"});
    std::string package = (dir_.Path() / "demo.qeva-package").string();
    test::WriteZip(package,
                   {{"META-INF/qeva-launch-descriptor.xml", document}, {"data/x.txt", content}});
    Start(package);
    ASSERT_TRUE(RunUntil([&] { return form_->State() == rsDone || form_->State() == rsAborted; }))
        << testing::PrintToString(Log.Lines()) << testing::PrintToString(view_.EventLog);
    EXPECT_EQ(form_->State(), rsDone)
        << testing::PrintToString(Log.Lines()) << testing::PrintToString(view_.EventLog);
    EXPECT_EQ(view_.Labels, (std::vector<std::string>{"Unpacking...", "Finished."}));
    EXPECT_EQ(test::ReadFile(destination_ / "data" / "x.txt"), content);
}

TEST_F(MainFormRun, ADescriptorWithoutFilesStaysVerifyingUntilCancelled) {
    PlaceApplication();
    ServeDescriptor(false);
    StartFromServer();
    ASSERT_TRUE(RunUntil([&] { return fs::exists(destination_ / ".lock"); }));
    ASSERT_TRUE(RunUntil([&] { return Logged("Destination: " + destination_.string()); }));
    test::DrainQueue();
    EXPECT_EQ(form_->State(), rsVerifying);
    EXPECT_TRUE(view_.Labels.empty());
    form_->CancelButtonClick();
    EXPECT_EQ(form_->State(), rsAborted);
    EXPECT_EQ(view_.Closes, 1);
    ASSERT_EQ(view_.EventLog.size(), 1u);
    EXPECT_TRUE(view_.EventLog[0].second);
    EXPECT_NE(view_.EventLog[0].first.find("Cancelled by the User.\r\n"), std::string::npos);
}

TEST_F(MainFormRun, ASecondRunOnTheSameDestinationFailsWithTheLockLine) {
    PlaceApplication();
    AddFile("a.txt", "alpha");
    ServeDescriptor(false);
    fs::create_directories(destination_);
    std::string lockPath = destination_.string() + platform::NativeSeparator() + ".lock";
    auto held = TLockFile::Open(lockPath);
    StartFromServer();
    ASSERT_TRUE(RunUntil([&] { return form_->State() == rsAborted; }));
    // The failure wrote the log so far as the run's error entry.
    ASSERT_EQ(view_.EventLog.size(), 1u);
    EXPECT_NE(view_.EventLog[0].first.find("FATAL: Unable to create a lock file: \"" + lockPath +
                                           "\". Another instance of Qeva Launcher is running?\r\n"),
              std::string::npos)
        << view_.EventLog[0].first;
    EXPECT_EQ(view_.Label, "Failed.");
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
    files_["big.bin"] = std::string(4 << 20, 'x');
    server_.On("/files/big.bin", slow);
    AddFile("small.txt", "small");
    ServeDescriptor(false);
    StartFromServer();
    ASSERT_TRUE(RunUntil([&] { return FileRequests() >= 1; }));
    form_->CancelButtonClick();
    EXPECT_EQ(form_->State(), rsAborted);
    std::size_t memo = view_.Memo.size();
    auto labels = view_.Labels;
    form_.reset();  // waits for the downloaders, which end their transfers
    test::DrainQueue();
    EXPECT_EQ(view_.Memo.size(), memo);
    EXPECT_EQ(view_.Labels, labels);
    ASSERT_EQ(view_.EventLog.size(), 1u);
    EXPECT_TRUE(view_.EventLog[0].second);
    EXPECT_FALSE(fs::exists(destination_ / ".lock"));
}

TEST_F(MainFormRun, LateEventsAfterTheEndChangeNothing) {
    form_ = std::make_unique<TMainForm>(view_);
    form_->CancelButtonClick();
    auto labels = view_.Labels;
    auto& descriptor = form_->GetDescriptor();
    form_->DescriptorDone(descriptor, 7);  // unknown results are ignored
    form_->LogAdded(Log, "late line");
    EXPECT_EQ(view_.Labels, labels);
    EXPECT_EQ(form_->State(), rsAborted);
    EXPECT_EQ(std::count(view_.Memo.begin(), view_.Memo.end(), "late line"), 0);
}

// A view without a "Close" button (a terminal) is closed by the failure
// itself; a window waits for the user.
TEST_F(MainFormRun, AFailureClosesOnlyAViewWithoutACloseButton) {
    for (bool closeButton : {true, false}) {
        test::FakeView view;
        view.CloseButton = closeButton;
        TMainForm form(view);
        form.StartRun(server_.Url("/missing.xml"));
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
    test::WriteFile(destination_, "a file where the destination directory belongs");
    StartFromServer();
    ASSERT_TRUE(RunUntil([&] { return form_->State() == rsAborted; }));
    EXPECT_EQ(view_.Label, "Failed.");
    EXPECT_EQ(view_.Button, "Close");
    EXPECT_FALSE(view_.Folded);
    ASSERT_EQ(view_.EventLog.size(), 1u);
    EXPECT_NE(view_.EventLog[0].first.find("Unhandled Exception: Unable to create directory: \"" +
                                           destination_.string() + "\"."),
              std::string::npos)
        << view_.EventLog[0].first;
    EXPECT_EQ(FileRequests(), 0);
}

TEST_F(MainFormRun, FoldingToggles) {
    form_ = std::make_unique<TMainForm>(view_);
    EXPECT_TRUE(view_.Folded);
    form_->ExpanderArrowClick();
    EXPECT_FALSE(view_.Folded);
    form_->ExpanderArrowClick();
    EXPECT_TRUE(view_.Folded);
}

TEST(MainFormBar, TotalsBeyondTheBarsRangeAreScaled) {
    EXPECT_EQ(BarShiftFor(0), 0);
    EXPECT_EQ(BarShiftFor(INT32_MAX), 0);
    EXPECT_EQ(BarShiftFor(std::int64_t{1} << 31), 1);
    EXPECT_EQ(BarShiftFor(std::int64_t{5} << 40), 12);
}

}  // namespace
}  // namespace qeva
