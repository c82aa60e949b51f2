/*
 * Runs TLauncher against a real child program and checks what comes of it: the result, the log,
 * the repeat script, the output file and the arguments the child received. The fixture copies the
 * child below a fresh directory and fills a descriptor, which the tests then change. Run starts a
 * launcher, lets a callback act on it, and pumps the queue until OnDone has been called. The log
 * is shared by all tests, so SetUp empties it, and tables that check it do so again for each row.
 */
#include "launch/Launcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "HeldFile.h"
#include "ProcessProbe.h"
#include "core/Logger.h"
#include "descriptor/Descriptor.h"
#include "launch/Process.h"
#include "support/TestLinks.h"
#include "support/TestSupport.h"
#include "util/OwnFiles.h"
#include "util/Platform.h"

namespace qeva {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Also how the tests tell Windows from the other platforms: only there is it a backslash.
const std::string kSep(1, platform::NativeSeparator());

// The repeat script as written by hand: a batch file with CR LF on Windows, a
// shell script with LF elsewhere; each platform quotes the arguments its way.
std::string ExpectedScript(const std::string& Program, const std::string& ShellArguments,
                           const std::string& BatchArguments) {
    // The batch form quotes the program whatever it holds, while the shell form is written bare
    // here, so the test's directory must not need quoting there. The arguments come already quoted
    // for their platform.
    if (kSep == "\\") {
        return "\"" + Program + "\" " + BatchArguments + " %*\r\n";
    }
    return "#!/bin/sh\nexec " + Program + " " + ShellArguments + " \"$@\"\n";
}

// Tables search for this prefix alone to tell a failed run from a good one.
const std::string kError = "ERROR: Launching the process: ";

// On Windows path::string() would convert to the system's code page; u8string keeps UTF-8, and the
// copy turns char8_t into char.
std::string Utf8(const fs::path& Path) {
    std::u8string text = Path.u8string();
    return std::string(text.begin(), text.end());
}

// The way back from Utf8: a path made straight from a std::string would be read in the system's
// code page on Windows, which garbles a non-ASCII name.
fs::path PathOf(const std::string& Text) {
    return fs::path(std::u8string(Text.begin(), Text.end()));
}

fs::path ChildProgram() {
    std::string text = QEVA_LAUNCH_CHILD;
    return fs::path(std::u8string(text.begin(), text.end()));
}

// IsJavaProgramName decides which name counts here, so a child planted under that name is one the
// launcher accepts as java.
std::string JavaName() {
    return IsJavaProgramName("java") ? "java" : "java.exe";
}

// A destination holding the test's child program, and a descriptor for it.
class LauncherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Callbacks and log entries left by an earlier test must not count in this one. The queue
        // goes first, because what it runs may still log.
        test::DrainQueue();
        Log.TakeText();
        Destination_ = Utf8(Dir_.Path() / "app");
        Descriptor_.Destination = Destination_;
        Descriptor_.App = "demo";
        InstallChild("bin", ChildName_);
        // Starts with a separator, as Program() joins it to the destination as plain text.
        Descriptor_.LaunchPath = kSep + "bin" + kSep + ChildName_;
    }

    void InstallChild(const std::string& Subdirectory, const std::string& Name) {
        fs::path target = Dir_.Path() / "app" / Subdirectory / Name;
        fs::create_directories(target.parent_path());
        fs::copy_file(ChildProgram(), target, fs::copy_options::overwrite_existing);
    }

    std::string Program() const { return Destination_ + Descriptor_.LaunchPath; }

    // Starts a launcher, runs `During` once it is started, and waits for its
    // one result; -1 when none came.
    int Run(bool Optimistic, const std::function<void(TLauncher&)>& During = {}) {
        int result = -1;
        int calls = 0;
        {
            // The inner block destroys the launcher before the last drain, so that drain also
            // covers what is still queued after its end. OnDone writes to result and calls, which
            // therefore stand outside the block.
            TLauncher launcher(Descriptor_);
            launcher.LauncherArguments = LauncherArguments_;
            launcher.OnDone = [&](TLauncher&, int AResult) {
                result = AResult;
                ++calls;
            };
            launcher.Start(Optimistic);
            if (During) {
                During(launcher);
            }
            // EXPECT rather than ASSERT, because an ASSERT can only be used in a function that
            // returns void. After a timeout the check of calls below fails as well.
            EXPECT_TRUE(test::PumpUntil([&] { return calls > 0; }));
        }
        test::DrainQueue();
        EXPECT_EQ(calls, 1);
        return result;
    }

    // Compares whole entries, so Line must include the CR LF where the entry has one; LogHas finds
    // parts.
    static bool Logged(const std::string& Line) {
        const auto& lines = Log.Lines();
        return std::find(lines.begin(), lines.end(), Line) != lines.end();
    }
    // Any line but the "$ " line, which repeats the child's arguments.
    static bool LogHas(const std::string& Text) {
        return std::any_of(Log.Lines().begin(), Log.Lines().end(), [&](const std::string& Line) {
            // Otherwise a wait for "ready" would be met by the argument out=ready before the child
            // had printed anything.
            return Line.rfind("$ ", 0) != 0 && Line.find(Text) != Line.npos;
        });
    }
    // Gives empty text when the run failed before the command was logged, which the failure table
    // relies on.
    static std::string CommandLine() {
        for (const auto& line : Log.Lines()) {
            if (line.rfind("$ ", 0) == 0) {
                return line;
            }
        }
        return {};
    }
    static std::string LogDump() {
        std::string text;
        for (const auto& line : Log.Lines()) {
            text += line + "\n";
        }
        return text;
    }
    static void WaitForLog(const std::string& Text) {
        // A failed ASSERT leaves only this helper, so a callback that calls it goes on after a
        // timeout and still stops the launcher.
        ASSERT_TRUE(test::PumpUntil([&] { return LogHas(Text); })) << Text;
    }

    // The id a child wrote with "pid=", once it has.
    unsigned long long AwaitId(const std::string& PidFile) {
        // After a timeout the id is 0, which KillEndsTheApplicationAndWhatItStarted checks for
        // before it uses the id.
        EXPECT_TRUE(test::PumpUntil([&] { return fs::exists(PidFile); })) << PidFile;
        return fs::exists(PidFile) ? std::stoull(test::ReadFile(PidFile)) : 0;
    }
    std::string OutputFile() const { return Destination_ + kSep + OutputFileName("demo"); }

    test::TempDir Dir_;
    std::string ChildName_ = ChildProgram().filename().string();
    std::string Destination_;
    TDescriptor Descriptor_;
    std::vector<std::string> LauncherArguments_;
};

TEST_F(LauncherTest, WritesTheScriptLogsTheCommandAndPassesAllArguments) {
    std::string argsFile = Utf8(Dir_.Path() / "received.txt");
    // The first argument makes the child write down all it received. The others hold no equals
    // sign, so the child skips them.
    Descriptor_.LaunchArgs = {"args=" + argsFile, "-jar", "a b"};
    LauncherArguments_ = {"x", "y z"};

    // Optimistic, so the watch lasts until the child has written its file.
    EXPECT_EQ(Run(true), 0);

    std::string script = Destination_ + kSep + LaunchScriptName("demo");
    EXPECT_TRUE(Logged("Created: " + script));
    // The script repeats the descriptor's arguments only; its own follow.
    EXPECT_EQ(test::ReadFile(script), ExpectedScript(Program(), "args=" + argsFile + " -jar 'a b'",
                                                     "args=" + argsFile + " -jar \"a b\""));
    // One entry holds the program and each argument on a line of its own, unquoted, the
    // descriptor's before the launcher's.
    EXPECT_TRUE(
        Logged("$ " + Program() + "\r\nargs=" + argsFile + "\r\n-jar\r\na b\r\nx\r\ny z\r\n"));
    EXPECT_EQ(test::ReadFile(argsFile), "args=" + argsFile + "\n-jar\na b\nx\ny z\n");
}

// The application's argv must be the descriptor's and the launcher's
// arguments exactly, whatever quoting the platform's start needs.
TEST_F(LauncherTest, ArgumentsArriveExactlyAsWritten) {
    std::string argsFile = Utf8(Dir_.Path() / "received.txt");
    // Both lists end in an empty argument, where a loss is easiest to miss. No argument holds a
    // line break, since the file has one line for each and the comparison could not tell them
    // apart.
    Descriptor_.LaunchArgs = {
        "args=" + argsFile, R"(tail\ with space\)", "", R"(say "hi there")", R"(a\"b)", "tab\there",
        R"(C:\dir\)",       R"(\\server\share\)",   ""};
    LauncherArguments_ = {R"(")", R"(end\\)", "%PATH%", "a&b|c<d>", "\xC3\xA9 \xE4\xB8\xAD", ""};
    EXPECT_EQ(Run(true), 0);
    std::string expected;
    for (const auto& argument : Descriptor_.LaunchArgs) {
        expected += argument + "\n";
    }
    for (const auto& argument : LauncherArguments_) {
        expected += argument + "\n";
    }
    EXPECT_EQ(test::ReadFile(argsFile), expected);
}

// cmd reads the script in the console's code page and expands "%" within
// quotes too; "&" splits a command. Run through cmd, the script must start
// the application from a destination named with a non-ASCII letter and hand
// it the arguments unchanged. (A letter outside that code page needs the
// switch to UTF-8, which wine's cmd does not follow; the text test covers
// it.)
TEST_F(LauncherTest, TheScriptRunThroughCmdPassesTheArgumentsUnchanged) {
    const std::string cmd = platform::GetEnvironmentText("ComSpec");
    if (kSep != "\\" || cmd.empty()) {
        GTEST_SKIP() << "batch scripts are Windows only";
    }
    Destination_ = Utf8(Dir_.Path() / PathOf("caf\xC3\xA9"));
    Descriptor_.Destination = Destination_;
    // InstallChild writes below "app" only, so the child is copied here directly. LaunchPath still
    // fits, as it is relative to the destination.
    fs::create_directories(PathOf(Destination_) / "bin");
    fs::copy_file(ChildProgram(), PathOf(Destination_) / "bin" / ChildName_);
    const std::string argsFile = Utf8(Dir_.Path() / "received.txt");
    Descriptor_.LaunchArgs = {"args=" + argsFile, "100%", "%PATH%", "a&b|c", "x y"};
    ASSERT_EQ(Run(false), 0);
    // This run is there to write the script, but it starts the child too. The child's file must
    // have come and been removed before the script runs, so that a file found later can only be
    // the script's doing.
    ASSERT_TRUE(test::PumpUntil([&] { return fs::exists(PathOf(argsFile)); }));
    fs::remove(PathOf(argsFile));

    // The argument "tail" belongs to the script itself, so it reaches the child through %* and
    // must arrive last. What cmd prints goes to cmd.log, which is shown if the child never wrote
    // its file.
    TProcess shell;
    shell.Start({cmd,
                 {"/c", Destination_ + kSep + LaunchScriptName("demo"), "tail"},
                 Destination_,
                 Utf8(Dir_.Path() / "cmd.log")});
    // Nothing here sets this signal, so each wait is left to the process or the 50 ms limit, and
    // the loop asks again.
    TWakeSignal never;
    ASSERT_TRUE(test::PumpUntil([&] {
        shell.WaitForActivity(never, std::chrono::milliseconds(50));
        return !shell.IsRunning();
    }));
    ASSERT_TRUE(fs::exists(PathOf(argsFile))) << test::ReadFile(Dir_.Path() / "cmd.log");
    // The script holds %%PATH%% and 100%%; cmd has undone the doubling by the time the child sees
    // them.
    EXPECT_EQ(test::ReadFile(PathOf(argsFile)),
              "args=" + argsFile + "\n100%\n%PATH%\na&b|c\nx y\ntail\n");
}

TEST_F(LauncherTest, JavaVariableStartsTheJavaProgramBelowTheDestination) {
    std::string javaName = JavaName();
    // The child is copied under java's name, so what the launcher finds and starts as java still
    // obeys the test's actions.
    InstallChild("jre" + kSep + "bin", javaName);
    Descriptor_.LaunchPath = "${javaExe}";
    Descriptor_.LaunchArgs = {"out=java ran"};

    EXPECT_EQ(Run(true), 0);

    std::string java = Destination_ + kSep + "jre" + kSep + "bin" + kSep + javaName;
    EXPECT_TRUE(Logged("$ " + java + "\r\nout=java ran\r\n"));
    // LogHas passes over the "$ " entry, so this is what the child printed and not its argument.
    EXPECT_TRUE(LogHas("java ran\r\n"));
    // The script names the java program that was found, not the variable.
    EXPECT_EQ(test::ReadFile(Destination_ + kSep + LaunchScriptName("demo")),
              ExpectedScript(java, "'out=java ran'", "\"out=java ran\""));
}

TEST_F(LauncherTest, ExitCodeCountsOnlyAfterTheFirstSecond) {
    struct Case {
        bool optimistic;
        Args actions;
        int result;
        std::vector<std::string> logged;  // parts of the log, in any line
    };
    // In the first row the child ends with 3 at once in a normal launch, and that still counts as
    // a success. In the second it does so after 2000 ms of an optimistic watch, past the first
    // second, which is a failure that names the code. The third shows that both output streams
    // reach the log.
    const Case cases[] = {
        {false, {"exit=3"}, 0, {}},
        {true,
         {"sleep=2000", "exit=3"},
         1,
         {kError + "The process is self terminated with code: 3, status: 3"}},
        {true, {"out=to stdout", "err=to stderr", "exit=0"}, 0, {"to stdout\r\n", "to stderr\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.actions.front());
        Log.TakeText();
        Descriptor_.LaunchArgs = c.actions;
        EXPECT_EQ(Run(c.optimistic), c.result);
        for (const auto& text : c.logged) {
            EXPECT_TRUE(LogHas(text)) << text;
        }
        // Checks both ways: a failed run must log an error and a good one must not.
        EXPECT_EQ(LogHas(kError), c.result != 0);
    }
}

TEST_F(LauncherTest, FailureToStartOrToWriteTheScriptIsReported) {
    // This stays in place until the row with removeJava deletes it, so a row that needs it must
    // stand before that one.
    InstallChild("jre" + kSep + "bin", JavaName());
    struct Case {
        std::string launchPath;
        std::string app;
        bool removeJava;
        std::string program;  // as the "$ " line shows it; empty: not reached
    };
    // Filled before the loop changes the descriptor, so Descriptor_.LaunchPath in the last row is
    // still the child's path from SetUp.
    const Case cases[] = {
        // No "launch" element: nothing to start.
        {"", "demo", false, ""},
        {kSep + "missing", "demo", false, Destination_ + kSep + "missing"},
        // Not the variable, although a java program is there to be found.
        {"${JAVAEXE}", "demo", false, Destination_ + "${JAVAEXE}"},
        {"${javaExe}", "demo", true, "${javaExe}"},
        {Descriptor_.LaunchPath, "no" + kSep + "such" + kSep + "dir", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.launchPath + " " + c.app);
        Log.TakeText();
        Descriptor_.LaunchPath = c.launchPath;
        Descriptor_.App = c.app;
        if (c.removeJava) {
            fs::remove_all(Dir_.Path() / "app" / "jre");
        }
        EXPECT_EQ(Run(false), 1);
        ASSERT_FALSE(Log.Lines().empty());
        // rfind with position 0 matches at the start only, so this tests for the prefix. The error
        // must also be the last entry.
        EXPECT_EQ(Log.Lines().back().rfind(kError, 0), 0u) << Log.Lines().back();
        // The miscased ${JAVAEXE} is taken as a path and joined to the destination, while
        // ${javaExe} with no java to be found is shown as it stands.
        if (c.program.empty()) {
            EXPECT_EQ(CommandLine(), "");
        } else {
            EXPECT_EQ(CommandLine().rfind("$ " + c.program + "\r\n", 0), 0u) << CommandLine();
        }
    }
}

// The system's text for a program it cannot run names the program; no "%1"
// placeholder reaches the log.
TEST_F(LauncherTest, AProgramThatIsNoProgramIsNamedInTheError) {
    if (kSep != "\\") {
        GTEST_SKIP() << "Windows start errors only";
    }
    // The file exists, so the failure has to come from Windows refusing to run it and not from a
    // missing program.
    test::WriteFile(Dir_.Path() / "app" / "bin" / "bad.exe", "not a program");
    Descriptor_.LaunchPath = kSep + "bin" + kSep + "bad.exe";
    EXPECT_EQ(Run(false), 1);
    ASSERT_FALSE(Log.Lines().empty());
    const std::string line = Log.Lines().back();
    EXPECT_EQ(line.rfind(kError, 0), 0u) << line;
    EXPECT_EQ(line.find('%'), std::string::npos) << line;
}

TEST_F(LauncherTest, StopEndsTheOptimisticWatchAndKillsOnlyWhenAsked) {
    struct Case {
        bool kill;
        int result;
    };
    // A kill makes the run a failure with an error entry; a Stop without it ends the watch as a
    // success and leaves the child alone.
    for (const Case c : {Case{true, 1}, Case{false, 0}}) {
        SCOPED_TRACE(c.kill);
        Log.TakeText();
        // The kill has to cut a sleep of 20 seconds short, while the child that is left alone ends
        // by itself after half a second.
        Descriptor_.LaunchArgs = {"out=ready", c.kill ? "sleep=20000" : "sleep=500"};
        EXPECT_EQ(Run(true,
                      [&](TLauncher& launcher) {
                          // Waiting for the child's own output makes sure that the process exists,
                          // as a Stop before that point takes another course.
                          WaitForLog("ready");
                          launcher.Stop(c.kill);
                      }),
                  c.result);
        EXPECT_EQ(Logged(kError + "The process is terminated forecefuly. Hash mismatch detected?"),
                  c.kill);
    }
}

TEST_F(LauncherTest, StopBeforeStartStartsNothing) {
    std::string argsFile = Utf8(Dir_.Path() / "received.txt");
    Descriptor_.LaunchArgs = {"args=" + argsFile};
    // Covers Stop alone and Stop followed by Start. Neither may call OnDone, so Run, which waits
    // for a result, cannot be used here.
    for (bool startAfterwards : {false, true}) {
        int calls = 0;
        {
            TLauncher launcher(Descriptor_);
            launcher.OnDone = [&](TLauncher&, int) { ++calls; };
            launcher.Stop(true);
            if (startAfterwards) {
                launcher.Start(false);
            }
        }
        // Drained after the launcher is gone, so a call that was still queued would be counted.
        test::DrainQueue();
        EXPECT_EQ(calls, 0);
        EXPECT_FALSE(fs::exists(Dir_.Path() / "app" / (LaunchScriptName("demo"))));
        EXPECT_FALSE(fs::exists(argsFile));
        EXPECT_TRUE(Log.Lines().empty());
    }
}

// A kill asked for after Start but before the process exists (a damaged file
// found while the launcher is on its way to the start) wins: the application
// never starts, and the run ends as a kill ends it.
TEST_F(LauncherTest, AKillAskedBeforeTheProcessExistsKeepsItFromStarting) {
    const std::string argsFile = Utf8(Dir_.Path() / "received.txt");
    Descriptor_.LaunchArgs = {"args=" + argsFile};
    // Two promises fix the order between the threads: reached tells the test that the launcher
    // stands right before the process start, and proceed lets it go on once Stop has been called.
    std::promise<void> reached;
    std::promise<void> proceed;
    // Shared because the hook keeps a copy, and a plain future cannot be copied.
    const std::shared_future<void> go = proceed.get_future().share();
    int result = -1;
    int calls = 0;
    bool started = false;
    {
        TLauncher launcher(Descriptor_);
        launcher.OnDone = [&](TLauncher&, int AResult) {
            result = AResult;
            ++calls;
        };
        launcher.OnStarted = [&](TLauncher&) { started = true; };
        launcher.BeforeProcessStart = [&reached, go] {
            reached.set_value();
            go.wait_for(std::chrono::seconds(30));
        };
        launcher.Start(true);
        // Kept in a variable and asserted only after set_value: an ASSERT that returned earlier
        // could leave the hook waiting out its 30 seconds while the launcher is being destroyed.
        const bool inTheGap =
            reached.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        launcher.Stop(true);
        proceed.set_value();
        ASSERT_TRUE(inTheGap);
        EXPECT_TRUE(test::PumpUntil([&] { return calls > 0; }));
    }
    test::DrainQueue();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result, 1);
    // Together with the missing file this shows that no process was created, rather than one that
    // was killed quickly.
    EXPECT_FALSE(started);
    EXPECT_FALSE(fs::exists(PathOf(argsFile)));
    EXPECT_TRUE(Logged(kError + "The process is terminated forecefuly. Hash mismatch detected?"))
        << LogDump();
}

// The optimistic watch may end before the launcher's thread has even begun:
// the application starts all the same, and the watch's end is a success.
TEST_F(LauncherTest, EndingTheWatchNeverKeepsTheApplicationFromStarting) {
    std::string argsFile = Utf8(Dir_.Path() / "received.txt");
    Descriptor_.LaunchArgs = {"args=" + argsFile};
    EXPECT_EQ(Run(true, [](TLauncher& launcher) { launcher.EndWatch(); }), 0);
    // Run returns once the watch has ended, which may be before the child has written its file, so
    // the file is waited for.
    EXPECT_TRUE(test::PumpUntil([&] { return fs::exists(PathOf(argsFile)); }));
}

TEST_F(LauncherTest, ApplicationDoesNotInheritTheLaunchersHandles) {
    std::string path = Utf8(Dir_.Path() / "held.lock");
    // Opened before the launch, since a child can inherit only handles that exist when it is
    // started.
    test::HeldFile held(path);
    // The probe stands before "ready", so its answer has been printed by the time "ready" is seen.
    // The long sleep keeps the child alive for the checks.
    Descriptor_.LaunchArgs = {"probe=" + held.HandleText() + ",held.lock", "out=ready",
                              "sleep=20000"};

    EXPECT_EQ(Run(true,
                  [&](TLauncher& launcher) {
                      WaitForLog("ready");
                      // The child says "free" also when the number is open there on some other
                      // file, so a handle of its own with the same number does no harm.
                      EXPECT_TRUE(LogHas("handle " + held.HandleText() + " free")) << LogDump();
                      // While the test itself holds the file the exclusive open would fail
                      // whatever the child has, so this has to go first.
                      held.Close();
                      // Only the running child could still hold the file.
                      EXPECT_TRUE(test::CanHoldExclusively(path));
                      launcher.Stop(true);
                  }),
              1);
}

TEST_F(LauncherTest, ApplicationWritesItsOutputForAsLongAsItRuns) {
    std::string written = Utf8(Dir_.Path() / "written.txt");
    std::string pidFile = Utf8(Dir_.Path() / "child.pid");
    Descriptor_.LaunchArgs = {"pid=" + pidFile, "ticks=30,100," + written};

    // A normal launch: the watch lets go after a second, the launcher is
    // destroyed, the application goes on for two more.
    EXPECT_EQ(Run(false), 0);
    unsigned long long id = AwaitId(pidFile);
    // The files are compared only after the process has ended, since until then they may be
    // incomplete.
    ASSERT_TRUE(test::WaitForProcessEnd(id, std::chrono::seconds(30)));

    std::string succeeded;
    std::string ticks;
    for (int i = 1; i <= 30; ++i) {
        succeeded += std::to_string(i) + "\n";
        ticks += "tick " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(test::ReadFile(written), succeeded + "done\n");
    // The file must hold all thirty ticks, although the launcher was gone before the last. For the
    // log only the first is asked, because logging stops with the watch.
    EXPECT_EQ(test::ReadFile(OutputFile()), ticks);
    EXPECT_TRUE(LogHas("tick 1\r\n")) << LogDump();
}

TEST_F(LauncherTest, OutputIsLoggedInWholeLines) {
    Descriptor_.LaunchArgs = {"part=begun ", "sleep=300", "out=and ended", "part=last words"};
    EXPECT_EQ(Run(true), 0);
    // Text from before and after the 300 ms pause is expected as one entry, so a piece without a
    // line end has to be held back until the rest arrives.
    EXPECT_TRUE(Logged("begun and ended\r\n")) << LogDump();
    // What never got its line end is logged when the watch ends.
    EXPECT_TRUE(Logged("last words\r\n")) << LogDump();
}

TEST_F(LauncherTest, OutputFileIsEmptiedAtEachStart) {
    // Put under the very name the launcher will write to, so text that is appended or left over
    // would show.
    test::WriteFile(OutputFile(), "from an earlier run\n");
    Descriptor_.LaunchArgs = {"out=this run"};
    EXPECT_EQ(Run(true), 0);
    EXPECT_EQ(test::ReadFile(OutputFile()), "this run\n");
    EXPECT_FALSE(LogHas("earlier"));
}

// Whatever the application started goes with it: also a process that left
// its session, and one whose parent has ended already.
TEST_F(LauncherTest, KillEndsTheApplicationAndWhatItStarted) {
    struct Case {
        const char* what;
        const char* action;
    };
    const Case cases[] = {
        {"a child", "spawn="},
        {"a child in a session of its own", "detach="},
        {"a child whose parent has ended", "orphan="},
    };
    for (const Case& c : cases) {
        const std::string pidFile = Utf8(Dir_.Path() / "grandchild.pid");
        const std::string appPidFile = Utf8(Dir_.Path() / "app.pid");
        // An id file left by the previous row would make AwaitId return at once, with the id of a
        // process that has been dealt with already.
        fs::remove(pidFile);
        fs::remove(appPidFile);
        // The application writes its own id once the action is done.
        Descriptor_.LaunchArgs = {c.action + pidFile, "pid=" + appPidFile, "sleep=60000"};
        unsigned long long grandchild = 0;

        EXPECT_EQ(Run(true,
                      [&](TLauncher& launcher) {
                          grandchild = AwaitId(pidFile);
                          // Only the file's existence matters here: it shows that the action is
                          // complete, so the kill does not strike halfway through it.
                          AwaitId(appPidFile);
                          launcher.Stop(true);
                      }),
                  1)
            << c.what;
        // An id of 0 means that none was written, and waiting on it would say nothing about the
        // child.
        ASSERT_NE(grandchild, 0u) << c.what;
        const bool ended = test::WaitForProcessEnd(grandchild, std::chrono::seconds(20));
        if (!ended) {
            // Ended here before the failure is reported, so that a failed row leaves nothing
            // running.
            test::EndProcess(grandchild);
        }
        EXPECT_TRUE(ended) << c.what;
    }
}

// Ending one application leaves another one, and what that one started, as
// they are.
TEST_F(LauncherTest, KillEndsOnlyItsOwnApplication) {
    const std::string otherPid = Utf8(Dir_.Path() / "other.pid");
    const std::string otherChildPid = Utf8(Dir_.Path() / "other-child.pid");
    // Started through TProcess directly, so no launcher watches it and the test can ask for its
    // state itself.
    TProcess other;
    other.Start({Program(),
                 {"orphan=" + otherChildPid, "pid=" + otherPid, "sleep=60000"},
                 Destination_,
                 Utf8(Dir_.Path() / "other.log")});
    const unsigned long long otherChild = AwaitId(otherChildPid);
    AwaitId(otherPid);

    const std::string pidFile = Utf8(Dir_.Path() / "grandchild.pid");
    Descriptor_.LaunchArgs = {"orphan=" + pidFile, "sleep=60000"};
    EXPECT_EQ(Run(true,
                  [&](TLauncher& launcher) {
                      AwaitId(pidFile);
                      launcher.Stop(true);
                  }),
              1);
    EXPECT_TRUE(other.IsRunning());
    // A limit of 0 ms only asks: the process must still be there.
    EXPECT_FALSE(test::WaitForProcessEnd(otherChild, std::chrono::milliseconds(0)));
    // The other application is ended only once it has been seen alive. This also checks that
    // Terminate takes along the process whose parent has ended.
    other.Terminate(1);
    EXPECT_FALSE(other.IsRunning());
    const bool ended = test::WaitForProcessEnd(otherChild, std::chrono::seconds(20));
    if (!ended) {
        test::EndProcess(otherChild);
    }
    EXPECT_TRUE(ended);
}

TEST_F(LauncherTest, LogTakesAtMostAMebibyteOfOutputAndTheFileAllOfIt) {
    constexpr std::size_t kLines = 80000;  // of 100 bytes each: 8 MB
    Descriptor_.LaunchArgs = {"burst=" + std::to_string(kLines * 100)};
    EXPECT_EQ(Run(true), 0);

    // These 8,000,000 bytes are about 7.6 times a mebibyte, so the log has to leave some out.
    EXPECT_EQ(fs::file_size(PathOf(OutputFile())), kLines * 100);
    // Its upper bound is 1,048,576 bytes of output, plus 10,485 for one CR in every 100 bytes,
    // plus 101 for one more line with its CR: 1,059,162 in all.
    std::size_t logged = 0;
    std::size_t gapLines = 0;
    // Entries that begin with "... " are the notices of a gap and those with "line " are output;
    // others, such as the "$ " entry, count as neither.
    for (const auto& line : Log.Lines()) {
        if (line.rfind("... ", 0) == 0) {
            ++gapLines;
            EXPECT_NE(line.find(" bytes of the application's output left out; all of it is in " +
                                OutputFile()),
                      line.npos)
                << line;
        } else if (line.rfind("line ", 0) == 0) {
            logged += line.size();
        }
    }
    // One notice stands for all that was left out, however many reads it took.
    EXPECT_EQ(gapLines, 1u);
    // Each logged line of 100 bytes gains a CR.
    EXPECT_LE(logged, (std::size_t{1} << 20) + (std::size_t{1} << 20) / 100 + 101);
    EXPECT_GT(logged, 0u);
    // The tail is what is kept: the output's last line, not its middle.
    EXPECT_TRUE(LogHas("line " + std::to_string(kLines) + " "));
    EXPECT_FALSE(LogHas("line " + std::to_string(kLines / 2) + " "));
}

TEST_F(LauncherTest, OwnFilesReplaceLinksInsteadOfWritingThroughThem) {
    fs::create_directories(Destination_);
    const std::string names[] = {LaunchScriptName("demo"), OutputFileName("demo")};
    for (const auto& name : names) {
        // The link's target lies outside the destination, so a write that followed the link would
        // change this text.
        fs::path outside = Dir_.Path() / ("outside-" + name);
        test::WriteFile(outside, "not yours");
        // Some systems do not let the user make links, as Windows does without the right to; the
        // test can then show nothing.
        if (!test::MakeFileLink(outside, PathOf(Destination_) / name)) {
            GTEST_SKIP() << "no symbolic links here";
        }
    }
    Descriptor_.LaunchArgs = {"out=written"};
    EXPECT_EQ(Run(true), 0);

    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(test::ReadFile(Dir_.Path() / ("outside-" + name)), "not yours");
        // is_regular_file follows links and would hold for a link to a file as well, so the link
        // itself has to be ruled out first.
        EXPECT_FALSE(fs::is_symlink(PathOf(Destination_) / name));
        EXPECT_TRUE(fs::is_regular_file(PathOf(Destination_) / name));
    }
    EXPECT_EQ(test::ReadFile(OutputFile()), "written\n");
}

TEST_F(LauncherTest, NamesReachingOutsideTheDestinationAreRefusedBeforeAnyWrite) {
    struct Case {
        std::string launchPath;
        std::string app;
    };
    // Both kinds of separator and the drive forms are refused on every platform, though a
    // backslash or a colon is legal in a Linux file name. The app name must be one plain,
    // non-empty name, because the names of the script and the output file are made from it.
    const Case cases[] = {
        {kSep + ".." + kSep + "outside", "demo"},
        {"/../outside", "demo"},
        {"sub\\..\\..\\outside", "demo"},
        {kSep + kSep + "server" + kSep + "share", "demo"},
        {"C:\\outside", "demo"},
        {Descriptor_.LaunchPath, ".."},
        {Descriptor_.LaunchPath, "sub/demo"},
        {Descriptor_.LaunchPath, "sub\\demo"},
        {Descriptor_.LaunchPath, "C:demo"},
        {Descriptor_.LaunchPath, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.launchPath + " " + c.app);
        Log.TakeText();
        Descriptor_.LaunchPath = c.launchPath;
        Descriptor_.App = c.app;
        EXPECT_EQ(Run(false), 1);
        // The refusal is the only entry, so no script was announced and no command logged before
        // it.
        ASSERT_EQ(Log.Lines().size(), 1u) << LogDump();
        EXPECT_EQ(Log.Lines().front().rfind(kError + "Refused ", 0), 0u) << LogDump();
        // Only the child's own directory is there.
        EXPECT_EQ(std::distance(fs::directory_iterator(Dir_.Path() / "app"), {}), 1);
        // The paths with ".." would lead here, right beside "app".
        EXPECT_FALSE(fs::exists(Dir_.Path() / "outside"));
    }
}

}  // namespace
}  // namespace qeva
