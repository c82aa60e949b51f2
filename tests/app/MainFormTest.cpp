#include "app/MainForm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

#include "app/FakeView.h"
#include "app/LaunchRun.h"
#include "core/Logger.h"
#include "descriptor/OfflineRecord.h"
#include "files/ZipFixture.h"
#include "support/TestHttpServer.h"
#include "support/TestSigning.h"
#include "support/TestSocket.h"
#include "support/TestSupport.h"
#include "util/OwnFiles.h"
#include "util/Platform.h"

namespace qeva {
namespace {

namespace fs = std::filesystem;
using test::TScriptedResponse;

// A run against a loopback server (LaunchRun) with the controller on a view
// that records what it is told.
class MainFormRun : public test::LaunchRun {
  protected:
    void SetUp() override { Log.TakeText(); }

    void TearDown() override {
        Form_.reset();
        test::DrainQueue();
        Log.TakeText();
    }

    void PlaceFile(const std::string& Name, const std::string& Content) {
        test::WriteFile(Destination_ / Name, Content);
    }

    // The application says that it started, sleeps for `Seconds` and ends
    // with code 0.
    void ServeDescriptor(bool Optimistic, int Seconds = 0) {
        ServeDocument(Optimistic,
                      {"out=application started", "sleep=" + std::to_string(Seconds * 1000)});
    }

    void Start(const std::string& Location) {
        Form_ = std::make_unique<TMainForm>(View_);
        // Kept documents go to a scratch directory, measured by the test's clock.
        Form_->GetDescriptor().RecordDir = Records_.string();
        Form_->GetDescriptor().OfflineConnectTimeout = OfflineConnectTimeout_;
        Form_->GetDescriptor().StallTimeout = StallTimeout_;
        Form_->GetDescriptor().TotalTimeout = TotalTimeout_;
        Form_->GetDescriptor().Clock = [this] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(Now_.load()));
        };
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

    fs::path Records_ = Dir_.Path() / "records";
    // The time the launcher sees, in seconds since 1970 (UTC).
    std::atomic<std::int64_t> Now_{1800000000};
    std::chrono::milliseconds OfflineConnectTimeout_ = TDescriptor().OfflineConnectTimeout;
    std::chrono::milliseconds StallTimeout_ = TDescriptor().StallTimeout;
    std::chrono::milliseconds TotalTimeout_ = TDescriptor().TotalTimeout;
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
    // Below 2 GiB the bar counts bytes: it stands at every byte processed.
    EXPECT_EQ(View_.Position, 100005 + static_cast<std::int64_t>(Files_[app].size()));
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
    // runs on another thread, also under wine on a loaded machine (16 MiB
    // did not always).
    const std::string content(64 << 20, 'a');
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

// The failure's entry waits for the kill: its line reaches the memo (or the
// terminal, which closes only then) and the run's one error entry.
TEST_F(MainFormRun, OptimisticMismatchFailsAndKillsTheApplication) {
    const std::string killLine =
        "ERROR: Launching the process: The process is terminated forecefuly. Hash mismatch "
        "detected?";
    PlaceApplication();
    // Large enough that its check outlasts the application's start, which
    // runs on another thread.
    std::string content(16 << 20, 'a');
    AddFile("a.txt", content);
    ServeDescriptor(true, 30);
    content.back() = 'b';
    for (bool closeButton : {true, false}) {
        SCOPED_TRACE(closeButton ? "window" : "terminal");
        PlaceFile("a.txt", content);  // right size, wrong content
        // Each view meets the mismatch afresh: the first leaves the mark that
        // makes the next run verify before it starts anything.
        fs::remove_all(Destination_ / UpdateDirName());
        test::FakeView view;
        view.CloseButton = closeButton;
        TMainForm form(view);
        form.StartRun(Server_.Url("/launch.xml"));
        ASSERT_TRUE(RunUntil([&] { return !view.EventLog.empty(); }))
            << testing::PrintToString(Log.Lines());
        EXPECT_EQ(form.State(), rsAborted);
        EXPECT_EQ(view.Label, "Failed.");
        EXPECT_EQ(view.Button, "Close");
        EXPECT_FALSE(view.Folded);
        EXPECT_EQ(view.Taskbar.back(), tsError);
        EXPECT_FALSE(fs::exists(Destination_ / ".lock"));
        ASSERT_EQ(view.EventLog.size(), 1u);
        EXPECT_TRUE(view.EventLog[0].second);
        EXPECT_NE(view.EventLog[0].first.find(killLine + "\r\n"), std::string::npos)
            << view.EventLog[0].first;
        EXPECT_EQ(std::count(view.Memo.begin(), view.Memo.end(), killLine), 1);
        EXPECT_EQ(view.Closes, closeButton ? 0 : 1);
        test::DrainQueue();
    }
    EXPECT_EQ(Log.Lines().size(), 0u) << "every line went into an entry";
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

// Without file entries no progress event ever comes: the run goes on at once
// to the start, as one whose files are all present, or fails with a line
// saying that there is nothing to start.
TEST_F(MainFormRun, ADescriptorWithoutFilesGoesOnToTheStart) {
    PlaceApplication();
    struct Case {
        bool optimistic;
        bool launch;
        TRunState state;
    };
    for (const Case& c :
         {Case{false, true, rsDone}, Case{true, true, rsDone}, Case{false, false, rsAborted}}) {
        SCOPED_TRACE(std::string(c.optimistic ? "optimistic" : "plain") +
                     (c.launch ? "" : ", nothing to start"));
        Log.TakeText();
        Launch_ = c.launch;
        ServeDescriptor(c.optimistic);
        test::FakeView view;
        TMainForm form(view);
        form.StartRun(Server_.Url("/launch.xml"));
        ASSERT_TRUE(RunUntil([&] { return form.State() == rsDone || form.State() == rsAborted; }));
        EXPECT_EQ(form.State(), c.state) << testing::PrintToString(Log.Lines());
        EXPECT_EQ(view.Labels.front(), "Finished.");
        EXPECT_FALSE(view.Marquee);
        const auto shown = [&view](const std::string& Line) {
            return std::count(view.Memo.begin(), view.Memo.end(), Line) == 1;
        };
        EXPECT_EQ(shown("Done."), c.launch);
        EXPECT_EQ(shown("ERROR: Launching the process: The descriptor names no program to start."),
                  !c.launch);
    }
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

// The display stays as the cancel left it; the lines that still come reach
// the memo and the run's one error entry.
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
    auto labels = View_.Labels;
    Form_.reset();  // waits for the downloaders, which end their transfers
    test::DrainQueue();
    EXPECT_EQ(View_.Labels, labels);
    ASSERT_EQ(View_.EventLog.size(), 1u);
    EXPECT_TRUE(View_.EventLog[0].second);
    for (const std::string& line : View_.Memo) {
        EXPECT_NE(View_.EventLog[0].first.find(line + "\r\n"), std::string::npos) << line;
    }
    EXPECT_FALSE(fs::exists(Destination_ / ".lock"));
}

// A run that failed or was cancelled stays so, whatever arrives after (the
// launcher's success too); a late line still reaches the memo.
TEST_F(MainFormRun, LateEventsAfterTheEndChangeNothingButLinesStillArrive) {
    for (bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "failed");
        Log.TakeText();
        test::FakeView view;
        {
            TMainForm form(view);
            if (cancelled) {
                form.CancelButtonClick();
            } else {
                form.StartRun(Server_.Url("/missing.xml"));
                ASSERT_TRUE(RunUntil([&] { return form.State() == rsAborted; }));
            }
            const auto labels = view.Labels;
            const std::size_t entries = view.EventLog.size();
            form.DescriptorDone(form.GetDescriptor(), 7);  // unknown results are ignored
            form.DescriptorDone(form.GetDescriptor(), 1);
            form.LauncherDone(form.GetLauncher(), 0);
            form.LogAdded(Log, "late line");
            EXPECT_EQ(view.Labels, labels);
            EXPECT_EQ(form.State(), rsAborted);
            EXPECT_EQ(view.TimerInterval, -1);
            EXPECT_FALSE(Logged("Done."));
            EXPECT_EQ(std::count(view.Memo.begin(), view.Memo.end(), "late line"), 1);
            EXPECT_EQ(view.EventLog.size(), entries);
        }
        ASSERT_EQ(view.EventLog.size(), 1u);
        EXPECT_TRUE(view.EventLog[0].second);
    }
}

// "Hide" once the application runs with every file verified ends the run as
// done: no cancel line, an information entry, the application left running.
TEST_F(MainFormRun, HideAfterTheApplicationStartedEndsTheRunAsDone) {
    PlaceApplication();
    AddFile("a.txt", "alpha");
    ServeDescriptor(false, 30);
    StartFromServer();
    // Its output comes after the launcher said that it started.
    ASSERT_TRUE(RunUntil([&] {
        return std::any_of(Log.Lines().begin(), Log.Lines().end(), [](const std::string& Line) {
            return Line.rfind("application started", 0) == 0;
        });
    })) << testing::PrintToString(Log.Lines());
    EXPECT_EQ(View_.Button, "Hide");
    Form_->CancelButtonClick();
    EXPECT_EQ(Form_->State(), rsDone);
    EXPECT_EQ(View_.Closes, 1);
    EXPECT_FALSE(Logged("Cancelled by the User."));
    Form_.reset();
    ASSERT_EQ(View_.EventLog.size(), 1u);
    EXPECT_FALSE(View_.EventLog[0].second);
    const std::string& entry = View_.EventLog[0].first;
    EXPECT_EQ(entry.find("Done.\r\n"), entry.rfind("Done.\r\n")) << entry;
    EXPECT_NE(entry.find("Done.\r\n"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("Cancelled by the User."), std::string::npos) << entry;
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

// Runs against a link served apart from the files, so that the link can be
// stopped (a refused connection) while the files stay reachable and every
// request for one shows.
class OfflineRun : public MainFormRun {
  protected:
    void SetUp() override {
        MainFormRun::SetUp();
        PlaceApplication();
        AddFile("a.txt", "alpha");
        AddFile("lib/b.txt", "beta");
        Link_.emplace();
        Link_->On("/launch.xml", [this](const test::TRecordedRequest& Request) {
            return TScriptedResponse::Ok(
                Document(Nonce_ ? Request.Header("Qeva-Nonce") : std::string(), false,
                         {"out=application started", "sleep=0"}));
        });
        Url_ = Link_->Url("/launch.xml");
    }

    // One whole run from the link; the log holds its lines afterwards.
    TRunState Run(const std::string& Url) {
        Form_.reset();
        test::DrainQueue();
        Log.TakeText();
        View_.Memo.clear();
        Start(Url);
        EXPECT_TRUE(RunUntil([&] {
            return Form_->State() == rsDone || Form_->State() == rsAborted;
        })) << testing::PrintToString(View_.Memo);
        return Form_->State();
    }
    TRunState Run() { return Run(Url_); }

    void StopLink() { Link_.reset(); }

    // What the window showed of the run (a failed run's log is taken for
    // its event-log entry).
    bool Shown(const std::string& Line) const {
        return std::find(View_.Memo.begin(), View_.Memo.end(), Line) != View_.Memo.end();
    }

    bool WarnedOffline() const {
        return std::any_of(View_.Memo.begin(), View_.Memo.end(), [](const std::string& Line) {
            return Line.rfind("WARNING: The server cannot be reached (", 0) == 0;
        });
    }

    bool ApplicationRan() const {
        return std::any_of(View_.Memo.begin(), View_.Memo.end(), [](const std::string& Line) {
            return Line.rfind("application started", 0) == 0;
        });
    }

    std::string RecordPath(const std::string& Link) const {
        return OfflineRecordPath(Records_.string(), Link);
    }

    static constexpr std::int64_t kDay = 86400;
    std::optional<test::TestHttpServer> Link_;
    std::string Url_;
    bool Nonce_ = true;  // false: a static document, signed once
};

TEST_F(OfflineRun, StartsTheVerifiedVersionWithoutTheServerAndFetchesNothing) {
    ExtraRoot_ = " offline=\"3\"";
    const std::int64_t verifiedAt = Now_;
    ASSERT_EQ(Run(), rsDone) << testing::PrintToString(View_.Memo);
    EXPECT_FALSE(WarnedOffline());
    const int fetched = FileRequests();
    EXPECT_EQ(fetched, 2);
    ASSERT_TRUE(fs::exists(RecordPath(Url_)));
    EXPECT_FALSE(fs::exists(Destination_ / fs::path(RecordPath(Url_)).filename()));

    StopLink();
    Now_ += 3 * kDay - 1;
    ASSERT_EQ(Run(), rsDone) << testing::PrintToString(View_.Memo);
    const auto warning =
        std::find_if(View_.Memo.begin(), View_.Memo.end(), [](const std::string& Line) {
            return Line.rfind("WARNING: The server cannot be reached (", 0) == 0;
        });
    ASSERT_NE(warning, View_.Memo.end()) << testing::PrintToString(View_.Memo);
    const std::string warningLine = *warning;
    const std::string tail =
        "); starting the version verified on " + FormatUtcTime(verifiedAt) + ".";
    EXPECT_TRUE(warningLine.ends_with(tail)) << warningLine;
    EXPECT_TRUE(ApplicationRan()) << testing::PrintToString(View_.Memo);
    EXPECT_EQ(FileRequests(), fetched);
    // The same window as an online run, and the warning in the event-log entry.
    EXPECT_EQ(View_.Label, "Finished.");
    Form_.reset();
    ASSERT_FALSE(View_.EventLog.empty());
    EXPECT_NE(View_.EventLog.back().first.find(warningLine), std::string::npos);
}

// Each case: an online run with the limits, then the server stopped and
// something changed; the kept document must not start the application.
class OfflineRefusal;
struct TRefusedOfflineCase {
    const char* Name;
    const char* Limits;
    std::function<void(OfflineRefusal& Run, const std::string& Record)> Change;
    const char* Line;  // a line the refusal logs, or null
};

class OfflineRefusal : public OfflineRun,
                       public ::testing::WithParamInterface<TRefusedOfflineCase> {
  public:
    using OfflineRun::kDay;
    using OfflineRun::Now_;
    using OfflineRun::PlaceFile;
    using OfflineRun::Url_;
};

TEST_P(OfflineRefusal, LeavesTheRunFailed) {
    const TRefusedOfflineCase& c = GetParam();
    ExtraRoot_ = c.Limits;
    ASSERT_EQ(Run(), rsDone) << testing::PrintToString(View_.Memo);
    const int fetched = FileRequests();
    StopLink();
    c.Change(*this, RecordPath(Url_));
    EXPECT_EQ(Run(), rsAborted) << testing::PrintToString(View_.Memo);
    EXPECT_FALSE(ApplicationRan()) << testing::PrintToString(View_.Memo);
    EXPECT_EQ(FileRequests(), fetched);
    if (c.Line != nullptr) {
        EXPECT_TRUE(Shown(c.Line)) << testing::PrintToString(View_.Memo);
    } else {
        EXPECT_FALSE(WarnedOffline()) << testing::PrintToString(View_.Memo);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OfflineRefusal,
    ::testing::Values(
        TRefusedOfflineCase{
            "DaysPassed", " offline=\"3\"",
            [](OfflineRefusal& Run, const std::string&) { Run.Now_ += 3 * Run.kDay + 1; }, nullptr},
        TRefusedOfflineCase{"ExpiryPassed", " offline=\"3\" expires=\"2027-01-15T09:00:00Z\"",
                            [](OfflineRefusal& Run, const std::string&) { Run.Now_ += 3601; },
                            nullptr},
        TRefusedOfflineCase{
            "WrongFile", " offline=\"3\"",
            [](OfflineRefusal& Run, const std::string&) { Run.PlaceFile("lib/b.txt", "BETA"); },
            "FATAL: 1 of 2 files are missing or damaged; a connection to the server is needed "
            "to bring them."},
        TRefusedOfflineCase{"TamperedRecord", " offline=\"3\"",
                            [](OfflineRefusal&, const std::string& Record) {
                                std::string text = test::ReadFile(Record);
                                const std::size_t at = text.find("offline=\"3\"");
                                ASSERT_NE(at, std::string::npos);
                                text.replace(at, 11, "offline=\"9\"");
                                test::WriteFile(Record, text);
                            },
                            nullptr},
        TRefusedOfflineCase{"RecordOfAnotherLink", " offline=\"3\"",
                            [](OfflineRefusal& Run, const std::string& Record) {
                                // Under this link's name, but naming another.
                                std::string text = test::ReadFile(Record);
                                const std::string url = Run.Url_;
                                text.replace(text.find(url), url.size(), url + "?other");
                                test::WriteFile(Record, text);
                            },
                            nullptr}),
    [](const ::testing::TestParamInfo<TRefusedOfflineCase>& Info) {
        return std::string(Info.param.Name);
    });

TEST_F(OfflineRun, DaysAreCountedFromTheLastOnlineRun) {
    ExtraRoot_ = " offline=\"3\"";
    ASSERT_EQ(Run(), rsDone);
    Now_ += 2 * kDay;
    ASSERT_EQ(Run(), rsDone);  // online again: the record is renewed
    StopLink();
    Now_ += 2 * kDay;
    EXPECT_EQ(Run(), rsDone) << testing::PrintToString(View_.Memo);
    EXPECT_TRUE(WarnedOffline());
    Now_ += 2 * kDay;  // the offline run renewed nothing
    EXPECT_EQ(Run(), rsAborted) << testing::PrintToString(View_.Memo);
}

TEST_F(OfflineRun, AKeptDocumentOfOneLinkIsNeverUsedForAnother) {
    ExtraRoot_ = " offline=\"3\"";
    ASSERT_EQ(Run(Url_ + "?one"), rsDone);
    StopLink();
    EXPECT_EQ(Run(Url_ + "?two"), rsAborted);
    EXPECT_FALSE(WarnedOffline());
    EXPECT_EQ(Run(Url_ + "?one"), rsDone);
    EXPECT_TRUE(WarnedOffline());
}

TEST_F(OfflineRun, WithoutAnOfflineLimitNoDocumentStandsIn) {
    ExtraRoot_ = " release=\"1\"";
    ASSERT_EQ(Run(), rsDone);
    StopLink();
    EXPECT_EQ(Run(), rsAborted);
    EXPECT_FALSE(WarnedOffline());
}

TEST_F(OfflineRun, AClientErrorIsObeyedEvenWithAKeptDocument) {
    ExtraRoot_ = " offline=\"3\"";
    ASSERT_EQ(Run(), rsDone);
    Link_->On("/launch.xml", TScriptedResponse::WithStatus(404));
    EXPECT_EQ(Run(), rsAborted);
    EXPECT_FALSE(WarnedOffline());
    Link_->On("/launch.xml", TScriptedResponse::WithStatus(503));
    EXPECT_EQ(Run(), rsDone) << testing::PrintToString(View_.Memo);
    EXPECT_TRUE(WarnedOffline());
}

// A server that takes the connection but never completes the TLS handshake
// holds the request only for the offline connect limit (5 s; shortened here)
// while a kept document qualifies.
TEST_F(OfflineRun, AConnectionThatNeverCompletesIsGivenUpAtTheOfflineLimit) {
    EXPECT_EQ(TDescriptor().OfflineConnectTimeout, std::chrono::seconds(5));
    OfflineConnectTimeout_ = std::chrono::milliseconds(300);
    ExtraRoot_ = " offline=\"3\"";
    PlaceFile("a.txt", "alpha");
    PlaceFile("lib/b.txt", "beta");
    int port = 0;
    const test::socket::THandle listener = test::socket::ListenLoopback(port);
    const std::string link = "https://127.0.0.1:" + std::to_string(port) + "/launch.xml";
    WriteOfflineRecord(Records_.string(),
                       {link, Now_, Document("", false, {"out=application started", "sleep=0"})});
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(link), rsDone) << testing::PrintToString(View_.Memo);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_TRUE(WarnedOffline());
    EXPECT_TRUE(ApplicationRan());
    test::socket::Close(listener);
}

// A link that answers at a trickle, or takes the request and says nothing,
// counts as a server that cannot be reached once its limit passes (shortened
// here): the kept document stands in.
TEST_F(OfflineRun, ATricklingOrSilentServerGivesWayToTheKeptDocument) {
    using std::chrono::milliseconds;
    ExtraRoot_ = " offline=\"3\"";
    const std::int64_t verifiedAt = Now_;
    ASSERT_EQ(Run(), rsDone) << testing::PrintToString(View_.Memo);
    struct Case {
        const char* what;
        TScriptedResponse answer;
        milliseconds stall;
        milliseconds total;
        const char* reason;
    };
    const Case cases[] = {
        {"trickle", TScriptedResponse::Trickle(std::string(300, ' '), 1, milliseconds(100)),
         milliseconds(15000), milliseconds(1000), "No complete answer within 1 seconds"},
        {"silent", TScriptedResponse::StallAfter(0), milliseconds(1000), milliseconds(30000),
         "No data received for 1 seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Link_->On("/launch.xml", c.answer);
        StallTimeout_ = c.stall;
        TotalTimeout_ = c.total;
        EXPECT_EQ(Run(), rsDone) << testing::PrintToString(View_.Memo);
        EXPECT_TRUE(Shown("WARNING: The server cannot be reached (" + std::string(c.reason) +
                          "); starting the version verified on " + FormatUtcTime(verifiedAt) + "."))
            << testing::PrintToString(View_.Memo);
        EXPECT_TRUE(ApplicationRan()) << testing::PrintToString(View_.Memo);
    }
}

TEST_F(OfflineRun, AnOlderReleaseIsRefusedAndANewerOneAccepted) {
    ExtraRoot_ = " release=\"5\"";
    ASSERT_EQ(Run(), rsDone);
    ExtraRoot_ = " release=\"4\"";
    EXPECT_EQ(Run(), rsAborted);
    EXPECT_TRUE(
        Shown("FATAL: Refused descriptor: release 4 is older than release 5 already "
              "installed."))
        << testing::PrintToString(View_.Memo);
    ExtraRoot_ = " release=\"5\"";
    EXPECT_EQ(Run(), rsDone);
    ExtraRoot_ = " release=\"6\"";
    EXPECT_EQ(Run(), rsDone);
    ExtraRoot_ = " release=\"5\"";
    EXPECT_EQ(Run(), rsAborted);
    EXPECT_TRUE(
        Shown("FATAL: Refused descriptor: release 5 is older than release 6 already "
              "installed."));
    // The same old release through another link to the same destination: a
    // document signed once can be put on any server.
    EXPECT_EQ(Run(Url_ + "?elsewhere"), rsAborted);
    EXPECT_TRUE(
        Shown("FATAL: Refused descriptor: release 5 is older than release 6 already "
              "installed."))
        << testing::PrintToString(View_.Memo);
}

// A descriptor without a release (as every one made before releases were
// numbered) counts as release 0 where a release was kept, through the same
// link or another to the same destination.
TEST_F(OfflineRun, ADescriptorWithoutAReleaseCountsAsReleaseZero) {
    struct Case {
        const char* Kept;
        const char* Query;
        TRunState State;
    };
    for (const Case& c : {
             Case{" release=\"2\" offline=\"3\"", "", rsAborted},
             Case{" release=\"2\"", "?elsewhere", rsAborted},
             Case{" release=\"0\"", "", rsDone},
             Case{" offline=\"3\"", "", rsDone},
         }) {
        SCOPED_TRACE(std::string(c.Kept) + c.Query);
        fs::remove_all(Records_);
        ExtraRoot_ = c.Kept;
        ASSERT_EQ(Run(), rsDone) << testing::PrintToString(View_.Memo);
        ExtraRoot_ = "";
        EXPECT_EQ(Run(Url_ + c.Query), c.State) << testing::PrintToString(View_.Memo);
        EXPECT_EQ(ApplicationRan(), c.State == rsDone);
        EXPECT_EQ(Shown("FATAL: Refused descriptor: release 0 is older than release 2 already "
                        "installed."),
                  c.State == rsAborted)
            << testing::PrintToString(View_.Memo);
    }
}

// A kept document dated ahead of the clock (written while it was wrong, or
// edited) starts nothing offline, beyond a few minutes of skew; the line
// says why.
TEST_F(OfflineRun, ARecordDatedAheadOfTheClockStartsNothingOffline) {
    ExtraRoot_ = " offline=\"3\"";
    ASSERT_EQ(Run(), rsDone);
    StopLink();
    const std::int64_t verifiedAt = Now_;
    Now_ -= 300;
    EXPECT_EQ(Run(), rsDone) << testing::PrintToString(View_.Memo);
    EXPECT_TRUE(WarnedOffline());
    Now_ -= 1;
    EXPECT_EQ(Run(), rsAborted) << testing::PrintToString(View_.Memo);
    EXPECT_FALSE(WarnedOffline());
    EXPECT_FALSE(ApplicationRan());
    EXPECT_TRUE(Shown("WARNING: The kept document of this link was verified on " +
                      FormatUtcTime(verifiedAt) + ", after the time now (" + FormatUtcTime(Now_) +
                      "); it is not used for an offline start."))
        << testing::PrintToString(View_.Memo);
    // An edited time far ahead does not keep the window open either.
    const std::string record = RecordPath(Url_);
    std::string text = test::ReadFile(record);
    const std::string verified = "verified " + std::to_string(verifiedAt);
    text.replace(text.find(verified), verified.size(), "verified 99999999999");
    test::WriteFile(record, text);
    Now_ = verifiedAt + 30 * kDay;
    EXPECT_EQ(Run(), rsAborted) << testing::PrintToString(View_.Memo);
    EXPECT_FALSE(ApplicationRan());
}

// A link's password is sent, but neither stored in the kept document's
// record (nor its name) nor shown; the record is found again for the link.
TEST_F(OfflineRun, TheKeptRecordHoldsNoPasswordAndIsFoundAgain) {
    ExtraRoot_ = " offline=\"3\" release=\"1\"";
    const std::string withUser = "http://alice:S3CRET@" + Url_.substr(Url_.find("://") + 3);
    ASSERT_EQ(Run(withUser), rsDone) << testing::PrintToString(View_.Memo);
    for (const auto& entry : fs::recursive_directory_iterator(Records_)) {
        EXPECT_EQ(entry.path().string().find("S3CRET"), std::string::npos) << entry.path();
        if (entry.is_regular_file()) {
            EXPECT_EQ(test::ReadFile(entry.path()).find("S3CRET"), std::string::npos)
                << entry.path();
        }
    }
    ASSERT_TRUE(fs::exists(RecordPath(Url_)));
    EXPECT_NE(test::ReadFile(RecordPath(Url_)).find("link " + Url_ + "\n"), std::string::npos);
    for (const std::string& line : View_.Memo) {
        EXPECT_EQ(line.find("S3CRET"), std::string::npos) << line;
    }
    StopLink();
    EXPECT_EQ(Run(withUser), rsDone) << testing::PrintToString(View_.Memo);
    EXPECT_TRUE(WarnedOffline());
}

TEST_F(OfflineRun, AnExpiredStaticDescriptorIsRefused) {
    Nonce_ = false;
    ExtraRoot_ = " expires=\"2027-01-15T08:00:00Z\"";
    Now_ = *ParseUtcTime("2027-01-15T08:00:00Z");
    EXPECT_EQ(Run(), rsDone);
    ++Now_;
    EXPECT_EQ(Run(), rsAborted);
    EXPECT_TRUE(Shown("FATAL: The descriptor expired at 2027-01-15T08:00:00Z."))
        << testing::PrintToString(View_.Memo);
    EXPECT_FALSE(ApplicationRan());
}

TEST_F(OfflineRun, MalformedLimitsAreRefused) {
    for (const char* limits :
         {" offline=\"0\"", " offline=\"+3\"", " release=\"-1\"",
          " expires=\"2027-01-15 08:00:00Z\"", " expires=\"2027-02-29T08:00:00Z\""}) {
        ExtraRoot_ = limits;
        EXPECT_EQ(Run(), rsAborted) << limits;
    }
}

}  // namespace
}  // namespace qeva
