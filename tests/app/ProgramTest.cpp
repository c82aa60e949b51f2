/*
 * Runs the whole program in-process through RunProgram and checks what each command line leads to:
 * a registration, a window, a shown text, log lines and an exit code. Most tests go through
 * RunWith, which passes recording hooks in place of the real actions and returns what they saw as
 * an Outcome. Tests that need throwing hooks, a separate terminal hook or the default hooks call
 * RunProgram themselves. The global Log is shared by all of them, so it is emptied around runs to
 * keep one run's lines out of the next comparison.
 */
#include "app/Program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/AsyncCallQueue.h"
#include "core/Logger.h"
#include "core/MainLoop.h"
#include "descriptor/KeyFingerprint.h"
#include "descriptor/Signature.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"

namespace qeva {
namespace {

struct Outcome {
    // Starts at a value no test expects, so a code that was never set cannot pass for 0, 1 or 2.
    int exitCode = -1;
    // The registration switches that ran, in order.
    std::vector<std::string> registrations;
    std::vector<std::string> windows;
    std::vector<std::vector<std::string>> launcherArguments;  // one list per window
    std::vector<std::string> lines;
    std::vector<std::string> shown;  // usage and version texts
};

// The hooks write into the local outcome by reference, so they are only valid during this call.
// The log is emptied first because earlier tests may have left lines in it.
Outcome RunWith(std::vector<std::string> Args) {
    Log.TakeText();
    Outcome outcome;
    // The hooks are given by position: machine registration, window, terminal view, user
    // registration, removal, text output. The terminal view is left empty here, and a run with
    // --console and a location is then expected to reach the window hook.
    TProgramHooks hooks{
        [&] { outcome.registrations.push_back("machine"); },
        [&](const std::string& Location, const std::vector<std::string>& LauncherArguments) {
            outcome.windows.push_back(Location);
            outcome.launcherArguments.push_back(LauncherArguments);
            return 0;
        },
        {},
        [&] { outcome.registrations.push_back("user"); },
        [&] { outcome.registrations.push_back("remove"); },
        [&](const std::string& Text) { outcome.shown.push_back(Text); }};
    outcome.exitCode = RunProgram(std::move(Args), hooks);
    // The lines must be copied before TakeText empties the log again.
    outcome.lines = Log.Lines();
    Log.TakeText();
    return outcome;
}

TEST(Program, NoArgumentOrAnExactSwitchRegistersOrUnregisters) {
    struct Case {
        std::vector<std::string> args;
        std::string registration;
    };
    // The first case has no arguments at all. A switch wins over whatever follows it, so the link
    // after /REGSERVER opens no window, and --console is skipped before the switch is looked for.
    for (const auto& c : std::vector<Case>{{{}, "machine"},
                                           {{"/REGSERVER"}, "machine"},
                                           {{"/REGSERVER", "qeva-launcher://h/a"}, "machine"},
                                           {{"/REGUSER"}, "user"},
                                           {{"/UNREGSERVER", "x"}, "remove"},
                                           {{"--console", "/UNREGSERVER"}, "remove"}}) {
        Outcome outcome = RunWith(c.args);
        EXPECT_EQ(outcome.registrations, std::vector<std::string>{c.registration});
        EXPECT_TRUE(outcome.windows.empty());
        EXPECT_EQ(outcome.exitCode, 0);
    }
}

// "--console" is no argument of the run: alone it is a mistake, and it never
// registers (which would ask for elevation on Windows).
TEST(Program, TheConsoleSwitchAloneShowsTheUsageAndEndsWithTwo) {
    const Outcome outcome = RunWith({"--console"});
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_TRUE(outcome.registrations.empty());
    EXPECT_TRUE(outcome.windows.empty());
    // ASSERT rather than EXPECT: it leaves the test at once, so front() below is never called on
    // an empty vector.
    ASSERT_EQ(outcome.shown.size(), 1u);
    EXPECT_NE(outcome.shown.front().find("--console LOCATION"), std::string::npos);
    // The searched text spans a line break of the usage, so wrapping that paragraph differently
    // breaks this check.
    EXPECT_NE(outcome.shown.front().find("2 for\n--console without a location"), std::string::npos);
}

TEST(Program, RejectedLocationsLogTwoLinesAndEndWithZero) {
    test::TempDir dir;
    const std::string directory = dir.Path().string();
    // The switches match only in exact upper case with their slash; other spellings are taken as
    // locations. A directory is refused although it exists, and so is an https link to a package,
    // while the next tests accept a package on disk.
    for (const std::string& location :
         {std::string("/regserver"), std::string("/reguser"), std::string("/UnRegServer"),
          std::string("REGUSER"), std::string(""), directory,
          std::string("https://h/app.qeva-package"), std::string("ftp://h/x")}) {
        Outcome outcome = RunWith({location});
        EXPECT_TRUE(outcome.registrations.empty()) << location;
        EXPECT_TRUE(outcome.windows.empty()) << location;
        // A refused location still counts as a normal end; only the log tells of it.
        EXPECT_EQ(outcome.exitCode, 0);
        EXPECT_EQ(outcome.lines,
                  (std::vector<std::string>{"Invalid URL, or File location: " + location,
                                            "ERROR: Nothing to Load."}));
    }
}

// The line names a rejected link without its user information.
TEST(Program, ARejectedLinkIsLoggedWithoutItsPassword) {
    const Outcome outcome = RunWith({"https://alice:S3CRET@h/app.qeva-package"});
    EXPECT_EQ(outcome.lines,
              (std::vector<std::string>{"Invalid URL, or File location: https://h/app.qeva-package",
                                        "ERROR: Nothing to Load."}));
}

TEST(Program, LinksAndExistingFilesOpenTheWindowWithArgumentOneOnly) {
    test::TempDir dir;
    const std::string descriptor = (dir.Path() / "launch.xml").string();
    const std::string package = (dir.Path() / "app.qeva-package").string();
    // The files must exist before the run. Their contents are mere stubs, so opening the window
    // cannot depend on a valid descriptor or archive.
    test::WriteFile(descriptor, "<x/>");
    test::WriteFile(package, "PK");
    for (const std::string& location :
         {std::string("qeva-launcher://h/app"), std::string("HTTPS://h/x"), descriptor, package}) {
        Outcome outcome = RunWith({location, "second", "third"});
        EXPECT_EQ(outcome.windows, std::vector<std::string>{location});
        // The rest is the application's.
        EXPECT_EQ(outcome.launcherArguments,
                  (std::vector<std::vector<std::string>>{{"second", "third"}}));
        // The text after << is evaluated only when the check fails, that is when there is a line,
        // so front() is not reached on an empty list.
        EXPECT_TRUE(outcome.lines.empty()) << outcome.lines.front();
    }
    // Our own switch is not argument 1.
    EXPECT_EQ(RunWith({"--console", "qeva-launcher://h/app"}).windows,
              std::vector<std::string>{"qeva-launcher://h/app"});
}

// A terminal has no "Close" button and already shows the log: after a
// failure the terminal view ends at once with exit code 1.
// Exact, case-sensitive words as the first argument; the usage names every
// switch and the exit codes, the version names the build.
TEST(Program, HelpAndVersionShowTheirTextAndEndWithZero) {
    // Adjacent literals are joined at compile time, so QEVA_VERSION has to be a string literal.
    // What follows "for " is left unchecked.
    const std::string version = "Qeva Launcher v" QEVA_VERSION " for ";
    for (const char* word : {"--help", "-h", "/?"}) {
        // The link after the help word must be ignored: no window opens.
        const Outcome outcome = RunWith({word, "qeva-launcher://h/app"});
        EXPECT_EQ(outcome.exitCode, 0) << word;
        EXPECT_TRUE(outcome.windows.empty()) << word;
        ASSERT_EQ(outcome.shown.size(), 1u) << word;
        const std::string& usage = outcome.shown.front();
        EXPECT_TRUE(usage.starts_with(version)) << usage;
        for (const char* part :
             {"/REGSERVER", "/REGUSER", "/UNREGSERVER", "--console", "--version", ".qeva-package",
              "Exit codes:", "LOCALAPPDATA", "TEMP", "http_proxy", ".log"}) {
            EXPECT_NE(usage.find(part), std::string::npos) << part;
        }
    }
    const Outcome outcome = RunWith({"--version"});
    EXPECT_EQ(outcome.exitCode, 0);
    ASSERT_EQ(outcome.shown.size(), 1u);
    EXPECT_TRUE(outcome.shown.front().starts_with(version)) << outcome.shown.front();
    // The version line, then one line per built-in key.
    const std::string& shown = outcome.shown.front();
    const std::string keys = TrustedKeyLines(BuiltInPublicKeys());
    EXPECT_FALSE(keys.empty());
    EXPECT_TRUE(shown.ends_with("\n" + keys)) << shown;
    // The first line break must be the one directly before the keys, which proves the version
    // takes a single line. With 40 characters shown and 10 of them keys, it sits at index 29.
    EXPECT_EQ(shown.find('\n'), shown.size() - keys.size() - 1) << shown;
    // Other spellings stay locations, rejected as before.
    for (const char* word : {"--HELP", "-H", "/h", "--Version", "-v"}) {
        const Outcome rejected = RunWith({word});
        EXPECT_TRUE(rejected.shown.empty()) << word;
        EXPECT_EQ(rejected.lines,
                  (std::vector<std::string>{std::string("Invalid URL, or File location: ") + word,
                                            "ERROR: Nothing to Load."}))
            << word;
    }
}

TEST(Program, AFailedRegistrationIsLoggedAndEndsWithOne) {
    const auto refuse = [] { throw std::runtime_error("Access is denied."); };
    // Only the three registration hooks are set, all throwing the same error. The exception must
    // not leave RunProgram; its message ends up in the log line and the exit code becomes 1.
    TProgramHooks hooks{refuse, {}, {}, refuse, refuse, {}};
    const struct {
        const char* swtch;
        const char* line;
    } cases[] = {
        {"/REGSERVER", "ERROR: Registration failed: Access is denied."},
        {"/REGUSER", "ERROR: Registration failed: Access is denied."},
        {"/UNREGSERVER", "ERROR: Unregistration failed: Access is denied."},
    };
    for (const auto& c : cases) {
        Log.TakeText();
        EXPECT_EQ(RunProgram({c.swtch}, hooks), 1) << c.swtch;
        EXPECT_EQ(Log.Lines(), std::vector<std::string>{c.line}) << c.swtch;
    }
    Log.TakeText();
}

TEST(Program, TheConsoleSwitchChoosesTheTerminalViewAndOnlyThen) {
    std::vector<std::string> chosen;
    TProgramHooks hooks{[] {},
                        [&](const std::string&, const std::vector<std::string>&) {
                            chosen.push_back("window");
                            return 0;
                        },
                        [&](const std::string&, const std::vector<std::string>&) {
                            chosen.push_back("console");
                            return 0;
                        },
                        {},
                        {},
                        {}};
    RunProgram({"--console", "qeva-launcher://h/app"}, hooks);
    // Behind the location the switch is just another launcher argument, so this run takes the
    // window.
    RunProgram({"qeva-launcher://h/app", "--console"}, hooks);
    Log.TakeText();
    EXPECT_EQ(chosen, (std::vector<std::string>{"console", "window"}));
}

TEST(Program, TheTerminalViewEndsWithOneRightAfterAFailure) {
    test::TestHttpServer server;  // answers 404 for the descriptor
    Log.TakeText();
    // Ends a run that would wait for ever, so that the test fails instead.
    PostGuard owner;
    std::atomic<bool> gaveUp{false};
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        // The predicate is tested before waiting, so a run that ends before this thread gets here
        // is not missed. wait_for returns false only if done is still unset after 30 seconds.
        if (!finished.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) {
            // Posted to the main queue so that the quit is carried out by the message loop itself
            // instead of on the watchdog's thread.
            MainQueue().Post(owner.Token(), [&] {
                gaveUp = true;
                QuitMessageLoop();
            });
        }
    });
    // Blocks this thread until the terminal view ends, which is why the time limit needs a thread
    // of its own.
    const int exitCode =
        RunProgram({"--console", server.Url("/launch.xml")}, DefaultProgramHooks());
    {
        std::lock_guard lock(mutex);
        // Set under the mutex so that the watchdog cannot check the predicate and fall asleep
        // between the change and the notification.
        done = true;
    }
    finished.notify_all();
    // Joining comes before draining: afterwards no new quit call can be posted, and one posted at
    // the last moment is dealt with while gaveUp still exists.
    watchdog.join();
    test::DrainQueue();
    // Tells a run that ended by itself from one the watchdog had to stop, whatever the exit code
    // was.
    EXPECT_FALSE(gaveUp.load());
    EXPECT_EQ(exitCode, 1);
    Log.TakeText();
}

}  // namespace
}  // namespace qeva
