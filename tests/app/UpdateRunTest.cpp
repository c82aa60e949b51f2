// Whole runs that update an installed application: the installed version
// stays whole until the new one is, and a failed update starts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/FakeView.h"
#include "app/LaunchRun.h"
#include "app/MainForm.h"
#include "core/Logger.h"
#include "descriptor/OfflineRecord.h"
#include "files/ChunkCutter.h"
#include "files/ChunkIndex.h"
#include "files/UpdateSwitch.h"
#include "files/ZipFixture.h"
#include "launch/Process.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"
#include "util/OwnFiles.h"
#include "util/Paths.h"

namespace qeva {
namespace {

namespace fs = std::filesystem;
using test::TScriptedResponse;

using TFiles = std::map<std::string, std::string>;

// Release 3 installed by a first run, then the run under test.
class UpdateRun : public test::LaunchRun {
  protected:
    void SetUp() override {
        Log.TakeText();
        PlaceApplication();
    }

    void TearDown() override {
        Form_.reset();
        test::DrainQueue();
        Log.TakeText();
    }

    // Serves release N listing Files, signed for each request; the
    // application prints "release N" when it starts.
    void Publish(int Release, const TFiles& Files, bool Optimistic = false,
                 const std::string& Limits = " offline=\"7\"") {
        Files_.clear();
        for (const auto& [name, content] : Files) {
            AddFile(name, content);
        }
        ExtraRoot_ = " release=\"" + std::to_string(Release) + "\"" + Limits;
        ServeDocument(Optimistic, {"out=release " + std::to_string(Release)});
    }

    // A new run from the link, once the one before has ended.
    void StartRun() {
        Form_.reset();
        test::DrainQueue();
        Log.TakeText();
        View_ = test::FakeView();
        Form_ = std::make_unique<TMainForm>(View_);
        Form_->GetDescriptor().RecordDir = Records_.string();
        Form_->GetDescriptor().Clock = [this] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(Now_.load()));
        };
        Form_->StartRun(Server_.Url("/launch.xml"));
    }

    // One whole run: the state it ended in (done or failed).
    TRunState Run() {
        StartRun();
        EXPECT_TRUE(test::PumpUntil([&] {
            return Form_->State() == rsDone || Form_->State() == rsAborted;
        })) << Memo();
        return Form_->State();
    }

    void InstallRelease3() {
        Publish(3, Release3_);
        ASSERT_EQ(Run(), rsDone) << Memo();
        ASSERT_TRUE(ShownStartingWith("release 3")) << Memo();
        InstalledAt_ = Now_;
        Now_ += 3600;
    }

    bool Shown(const std::string& Line) const {
        return std::find(View_.Memo.begin(), View_.Memo.end(), Line) != View_.Memo.end();
    }
    bool ShownStartingWith(const std::string& Head) const {
        return std::any_of(View_.Memo.begin(), View_.Memo.end(),
                           [&](const std::string& Line) { return Line.rfind(Head, 0) == 0; });
    }
    std::string Memo() const { return testing::PrintToString(View_.Memo); }

    // The fallback's line, its reason beginning with ReasonHead.
    bool FellBack(const std::string& ReasonHead) const {
        const std::string head = "WARNING: The update could not be completed (" + ReasonHead;
        const std::string tail =
            "); starting the version verified on " + FormatUtcTime(InstalledAt_) + ".";
        return std::any_of(View_.Memo.begin(), View_.Memo.end(), [&](const std::string& Line) {
            return Line.rfind(head, 0) == 0 && Line.ends_with(tail);
        });
    }

    void ExpectInstalled(const TFiles& Files) const {
        for (const auto& [name, content] : Files) {
            EXPECT_EQ(test::ReadFile(Destination_ / name), content) << name;
        }
    }

    fs::path Staging() const { return Destination_ / UpdateDirName() / "files"; }

    // Answers Name once a.txt is staged (or after ten seconds), so that a
    // run that fails has something to leave for the next one whatever the
    // timing: the failure stops the other downloaders.
    void AnswerOnceStaged(const std::string& Name, TScriptedResponse Answer) {
        Server_.On("/files/" + Name, [this, Answer](const test::TRecordedRequest&) {
            for (int i = 0; i < 2000 && !fs::exists(Staging() / "a.txt"); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return Answer;
        });
    }

    int Requests(const std::string& Name) const {
        int count = 0;
        for (const auto& request : Server_.Requests()) {
            count += request.Target == "/files/" + Name ? 1 : 0;
        }
        return count;
    }

    const TFiles Release3_{{"a.txt", "alpha 3"}, {"lib/b.txt", "beta 3"}, {"c.txt", "gamma 3"}};
    const TFiles Release4_{{"a.txt", "alpha 4"}, {"lib/b.txt", "beta 4"}, {"c.txt", "gamma 3"}};
    fs::path Records_ = Dir_.Path() / "records";
    std::atomic<std::int64_t> Now_{1800000000};
    std::int64_t InstalledAt_ = 0;
    test::FakeView View_;
    std::unique_ptr<TMainForm> Form_;
};

// Release 4 goes wrong on the server in one of several ways: release 3 stays
// byte for byte and starts, with the fallback's line.
TEST_F(UpdateRun, AFailedUpdateStartsTheLastVerifiedVersionUntouched) {
    struct Case {
        const char* what;
        TScriptedResponse answer;  // for lib/b.txt of release 4
        std::string reason;
    };
    TScriptedResponse dead;
    dead.Action = TScriptedResponse::TAction::CloseWithoutAnswer;
    // The entry's name as the platform writes it.
    const std::string name = ToNativeSeparators("lib/b.txt") + ": ";
    const Case cases[] = {
        {"bytes that are not the listed ones", TScriptedResponse::Ok("beta 5"),
         name + "New fetched file hash does not match."},
        {"a file the server lost", TScriptedResponse::WithStatus(404), name},
        {"a server that dies half-way", dead, name},
    };
    InstallRelease3();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Publish(4, Release4_);
        AnswerOnceStaged("lib/b.txt", c.answer);
        ASSERT_EQ(Run(), rsDone) << Memo();
        EXPECT_TRUE(FellBack(c.reason)) << Memo();
        EXPECT_TRUE(ShownStartingWith("release 3")) << Memo();
        EXPECT_FALSE(ShownStartingWith("release 4")) << Memo();
        EXPECT_EQ(View_.Label, "Finished.");
        ExpectInstalled(Release3_);
        // What verified waits for the next run.
        EXPECT_EQ(test::ReadFile(Staging() / "a.txt"), "alpha 4");
    }

    // The server mended: the next run takes up what was staged and fetches
    // only the rest.
    const int fetchedBefore = Requests("a.txt");
    Publish(4, Release4_);
    ASSERT_EQ(Run(), rsDone) << Memo();
    EXPECT_TRUE(ShownStartingWith("release 4")) << Memo();
    EXPECT_EQ(Requests("a.txt"), fetchedBefore);
    ExpectInstalled(Release4_);
    EXPECT_TRUE(Shown("The verified files are in place: 2 new or replaced, 0 removed.")) << Memo();
    // What was staged and moved aside goes once the run ends.
    Form_.reset();
    EXPECT_FALSE(fs::exists(Staging()));
}

// Every changed file fails: the failures after the first, which arrive while
// the last verified version loads, change nothing.
TEST_F(UpdateRun, MoreFailuresDuringTheFallbackDoNotStopIt) {
    InstallRelease3();
    TFiles release4 = Release4_;
    release4["c.txt"] = "gamma 4";
    Publish(4, release4);
    for (const auto& [name, content] : release4) {
        Server_.On("/files/" + name, TScriptedResponse::WithStatus(404));
    }
    ASSERT_EQ(Run(), rsDone) << Memo();
    EXPECT_TRUE(FellBack("")) << Memo();
    EXPECT_TRUE(ShownStartingWith("release 3")) << Memo();
    ExpectInstalled(Release3_);
}

// Without a kept version that qualifies the run fails as it always did, but
// the installed files are untouched and what verified stays staged.
TEST_F(UpdateRun, WithoutAKeptVersionTheRunFailsAndTouchesNothing) {
    Publish(3, Release3_, false, "");
    ASSERT_EQ(Run(), rsDone) << Memo();
    Publish(4, Release4_, false, "");
    AnswerOnceStaged("lib/b.txt", TScriptedResponse::Ok("beta 5"));
    ASSERT_EQ(Run(), rsAborted) << Memo();
    EXPECT_FALSE(ShownStartingWith("WARNING: The update could not be completed")) << Memo();
    EXPECT_EQ(View_.Label, "Failed.");
    ExpectInstalled(Release3_);
    EXPECT_EQ(test::ReadFile(Staging() / "a.txt"), "alpha 4");
}

// Cancel in the middle of an update: the window stays to start release 3.
TEST_F(UpdateRun, ACancelledUpdateStartsTheLastVerifiedVersion) {
    InstallRelease3();
    TFiles release4 = Release4_;
    release4["big.bin"] = std::string(4 << 20, 'x');
    Publish(4, release4);
    TScriptedResponse slow = TScriptedResponse::Ok(release4["big.bin"]);
    slow.ChunkSize = 4096;
    slow.ChunkPause = std::chrono::milliseconds(50);
    Server_.On("/files/big.bin", slow);
    StartRun();
    ASSERT_TRUE(test::PumpUntil([&] { return Requests("big.bin") >= 1; }));
    Form_->CancelButtonClick();
    EXPECT_EQ(View_.Closes, 0);
    ASSERT_TRUE(test::PumpUntil([&] {
        return Form_->State() == rsDone || Form_->State() == rsAborted;
    })) << Memo();
    ASSERT_EQ(Form_->State(), rsDone) << Memo();
    EXPECT_TRUE(Shown("Cancelled by the User.")) << Memo();
    EXPECT_TRUE(FellBack("Cancelled by the User.)")) << Memo();
    EXPECT_TRUE(ShownStartingWith("release 3")) << Memo();
    ExpectInstalled(Release3_);
    EXPECT_FALSE(fs::exists(Destination_ / "big.bin"));
}

// The same sizes in another release are other files: the application is
// started only once they are verified, and then it is the new release.
TEST_F(UpdateRun, AChangedReleaseIsNotStartedOptimistically) {
    const std::string optimisticLine = "All files found and sizes verified. Run optimistically.";
    Publish(3, Release3_, true);
    ASSERT_EQ(Run(), rsDone) << Memo();
    Publish(3, Release3_, true);
    ASSERT_EQ(Run(), rsDone) << Memo();
    EXPECT_TRUE(Shown(optimisticLine)) << Memo();

    Publish(4, Release4_, true);
    ASSERT_EQ(Run(), rsDone) << Memo();
    EXPECT_FALSE(Shown(optimisticLine)) << Memo();
    EXPECT_FALSE(Shown("Hash does not match. Killing the process. Please run Launcher again."));
    EXPECT_TRUE(ShownStartingWith("release 4")) << Memo();
    ExpectInstalled(Release4_);
}

// A file the new release no longer lists goes at the switch; the user's own
// file beside it, and a run that changes nothing, leave everything be.
TEST_F(UpdateRun, ADroppedFileIsRemovedAndTheUsersOwnStays) {
    TFiles release3 = Release3_;
    release3["old/dropped.txt"] = "dropped";
    Publish(3, release3);
    ASSERT_EQ(Run(), rsDone) << Memo();
    test::WriteFile(Destination_ / "old" / "mine.txt", "the user's");
    test::WriteFile(Destination_ / "notes.txt", "the user's too");

    Publish(3, release3);
    ASSERT_EQ(Run(), rsDone) << Memo();
    EXPECT_FALSE(fs::exists(Destination_ / UpdateDirName() / "files"));
    EXPECT_FALSE(ShownStartingWith("The verified files are in place")) << Memo();

    Publish(4, Release4_);
    ASSERT_EQ(Run(), rsDone) << Memo();
    EXPECT_TRUE(Shown("The verified files are in place: 2 new or replaced, 1 removed.")) << Memo();
    EXPECT_FALSE(fs::exists(Destination_ / "old" / "dropped.txt"));
    EXPECT_EQ(test::ReadFile(Destination_ / "old" / "mine.txt"), "the user's");
    EXPECT_EQ(test::ReadFile(Destination_ / "notes.txt"), "the user's too");
    ExpectInstalled(Release4_);
}

// An optimistic run that finds an installed file wrong stops the application
// as it always did, but leaves the file: the next run verifies before it
// starts anything, and brings the listed file.
TEST_F(UpdateRun, AWrongFileFoundOptimisticallyIsReplacedByTheNextRunFirst) {
    Files_.clear();
    AddFile("a.txt", "alpha 4");
    ExtraRoot_.clear();
    test::WriteFile(Destination_ / "a.txt", "alpha 5");
    ServeDocument(true, {"out=started", "sleep=30000"});
    ASSERT_EQ(Run(), rsAborted) << Memo();
    EXPECT_TRUE(std::any_of(View_.Memo.begin(), View_.Memo.end(), [](const std::string& Line) {
        return Line.ends_with(
            " a.txt\r\n ^ FAILED: ERROR: Hash does not match. Killing the "
            "process. Please run Launcher again.");
    })) << Memo();
    EXPECT_EQ(test::ReadFile(Destination_ / "a.txt"), "alpha 5");

    ServeDocument(true, {"out=started again", "sleep=0"});
    ASSERT_EQ(Run(), rsDone) << Memo();
    EXPECT_FALSE(Shown("All files found and sizes verified. Run optimistically.")) << Memo();
    EXPECT_TRUE(ShownStartingWith("started again")) << Memo();
    EXPECT_EQ(test::ReadFile(Destination_ / "a.txt"), "alpha 4");

    // Verified once, the next run is optimistic again.
    ASSERT_EQ(Run(), rsDone) << Memo();
    EXPECT_TRUE(Shown("All files found and sizes verified. Run optimistically.")) << Memo();
}

// A file that moves from the list into a marked archive is the archive's
// now: the switch does not remove it, and a member the next archive drops
// goes like a listed file.
TEST_F(UpdateRun, AnArchivesMembersCountAsTheVersionsFiles) {
    Publish(3, {{"bin/tool.txt", "tool"}, {"a.txt", "alpha 3"}});
    ASSERT_EQ(Run(), rsDone) << Memo();

    const auto archive = [this](const std::vector<test::ZipMember>& Members) {
        const fs::path zip = Dir_.Path() / "runtime.zip";
        test::WriteZip(zip.string(), Members);
        return test::ReadFile(zip);
    };
    Unpacked_.insert("runtime.zip");
    Publish(4, {{"runtime.zip", archive({{"bin/tool.txt", "tool"}, {"bin/extra.txt", "x"}})},
                {"a.txt", "alpha 3"}});
    ASSERT_EQ(Run(), rsDone) << Memo();
    EXPECT_EQ(test::ReadFile(Destination_ / "bin" / "tool.txt"), "tool");
    EXPECT_EQ(test::ReadFile(Destination_ / "bin" / "extra.txt"), "x");

    Publish(5, {{"runtime.zip", archive({{"bin/tool.txt", "tool 5"}})}, {"a.txt", "alpha 3"}});
    ASSERT_EQ(Run(), rsDone) << Memo();
    EXPECT_EQ(test::ReadFile(Destination_ / "bin" / "tool.txt"), "tool 5");
    EXPECT_FALSE(fs::exists(Destination_ / "bin" / "extra.txt"));
}

// A launcher killed (SIGKILL, TerminateProcess) at every step of its switch:
// the run after it ends with one whole version that starts, the new one.
TEST_F(UpdateRun, AfterALauncherKilledAtAnyStepOfItsSwitchTheNextRunStartsOneWholeVersion) {
    InstallRelease3();
    // That run has ended, and with it the clean-up of its own switch,
    // before anything is staged.
    Form_.reset();
    test::DrainQueue();
    Publish(4, Release4_);
    for (const auto& [name, content] : Release4_) {
        if (Release3_.at(name) != content) {
            test::WriteFile(fs::path(StagedPathFor(Destination_.string(), name)), content);
        }
    }
    const fs::path start = Dir_.Path() / "start";
    fs::copy(Destination_, start, fs::copy_options::recursive);
    std::vector<std::string> arguments{"apply", Destination_.string(),
                                       "",      (Dir_.Path() / "child-records").string(),
                                       "link",  "doc"};
    for (const auto& [name, content] : Release4_) {
        arguments.push_back(name);
    }
    int kills = 0;
    for (int step = 1; step < 100; ++step) {
        SCOPED_TRACE("killed after step " + std::to_string(step));
        Form_.reset();
        test::DrainQueue();
        fs::remove_all(Destination_);
        fs::copy(start, Destination_, fs::copy_options::recursive);
        arguments[2] = std::to_string(step);
        TProcess child;
        child.Start({QEVA_SWITCH_CHILD, arguments, Dir_.Path().string(),
                     (Dir_.Path() / "child.log").string()});
        TWakeSignal never;
        ASSERT_TRUE(test::PumpUntil([&] {
            child.WaitForActivity(never, std::chrono::milliseconds(50));
            return !child.IsRunning();
        }));
        // "done" once the switch had fewer steps: it ended by itself.
        const std::string said = test::ReadFile(Dir_.Path() / "child.log");
        ASSERT_EQ(said.find("failed:"), std::string::npos) << said;
        const bool killed = said.find("done ") == std::string::npos;
        kills += killed ? 1 : 0;

        ASSERT_EQ(Run(), rsDone) << Memo();
        EXPECT_TRUE(ShownStartingWith("release 4")) << Memo();
        ExpectInstalled(Release4_);
        if (!killed) {
            break;
        }
    }
    EXPECT_GE(kills, 8);
}

}  // namespace
}  // namespace qeva

namespace qeva {
namespace {

// A large file of release 4 differs from release 3 in one byte: the run puts
// it together from the installed copy and a range, and says so.
TEST_F(UpdateRun, AnUpdateOfALargeFileFetchesOnlyWhatChanged) {
    std::string big(1024 * 1024, '\0');
    std::uint64_t state = 42;
    for (char& byte : big) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        byte = static_cast<char>(state >> 56);
    }
    const auto publishBig = [this](int Release, const std::string& Content) {
        TFiles files = Release3_;
        files["big.bin"] = Content;
        ChunkCutter cutter(TChunkParams::Default());
        cutter.Update(Content.data(), Content.size());
        const TChunkList list = cutter.Finish();
        const std::string index = SerializeChunkIndex(TChunkParams::Default(), list);
        const std::string head = index.substr(0, ChunkIndexHeadBytes(list));
        FileAttributes_["big.bin"] = " sha256=\"" + test::Sha256Hex(Content) +
                                     "\" chunks=\"big.bin.qeva-chunks\" chunksHead=\"" +
                                     std::to_string(head.size()) + "\" chunksSha256=\"" +
                                     test::Sha256Hex(head) + "\"";
        Publish(Release, files);
        Server_.On("/files/big.bin", test::TestHttpServer::ServeFile(Content));
        Server_.On("/files/big.bin.qeva-chunks", test::TestHttpServer::ServeFile(index));
    };
    publishBig(3, big);
    ASSERT_EQ(Run(), rsDone) << Memo();
    EXPECT_FALSE(ShownStartingWith("Files put together from chunks")) << Memo();

    std::string changed = big;
    changed[500000] = static_cast<char>(changed[500000] ^ 1);
    publishBig(4, changed);
    ASSERT_EQ(Run(), rsDone) << Memo();
    EXPECT_TRUE(ShownStartingWith("Files put together from chunks: 1, 99.")) << Memo();
    EXPECT_TRUE(ShownStartingWith("#")) << Memo();
    EXPECT_EQ(test::ReadFile(Destination_ / "big.bin"), changed);
    int whole = 0;
    for (const auto& request : Server_.Requests()) {
        whole += request.Target == "/files/big.bin" && request.Header("Range").empty() ? 1 : 0;
    }
    EXPECT_EQ(whole, 1);  // release 3's, none for release 4
}

}  // namespace
}  // namespace qeva
