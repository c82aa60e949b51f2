// "qeva-publish check": a release as a launcher would find it, over HTTP from
// a launch server on 127.0.0.1 or in its directory, one line per fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include "Commands.h"
#include "LaunchServer.h"
#include "support/TestSupport.h"

namespace qeva {
namespace {

namespace fs = std::filesystem;

// Code stays -1 until RunCheck has returned.
struct TCheckRun {
    int Code = -1;
    std::string Output;
};

// Each test starts with its own directory, a running server over Site_ and a signed release in
// Site_/app. The descriptor lies beside Site_, outside what the server is given, and is passed to
// the check as a file.
class PublishCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(Site_);
        publish::TServeOptions options;
        options.Directory = Site_.string();
        Server_ = std::make_unique<publish::TLaunchServer>(
            options, [](const std::string& Document) { return Document; });
        Server_->Start();
        // The descriptor contains the server's base URL, so the server is started first.
        MakeRelease(Server_->BaseUrl() + "/app", {"--key", QEVA_SIGNING_EC_PRIVATE_KEY});
    }

    // The application's files and their signed descriptor, release 2.
    void MakeRelease(const std::string& Base, const std::vector<std::string>& Keys) {
        // Clears whatever an earlier release or a test's damage left, including chunk indexes.
        fs::remove_all(App_);
        // 100000 bytes exceed the 64K chunk threshold, so this file gets an index and the 4-byte
        // text does not. The fixed seed makes the content the same in each release. The space in
        // the other name has to appear as %20 in URLs.
        test::WriteFile(App_ / "bin" / "app", test::RandomBytes(100000, 7));
        test::WriteFile(App_ / "lib" / "a b.txt", "text");
        std::vector<std::string> args = {
            "--dir", App_.string(), "--app", "demo", "--base", Base, "--launch", "lib/a b.txt",
            "--release", "2", "--expires", kExpires,
            // The checks run at --now, whatever the clock says.
            "--allow-expired", "--chunk-threshold", "64K", "-o", Descriptor_.string()};
        // With no Keys the descriptor stays unsigned.
        args.insert(args.end(), Keys.begin(), Keys.end());
        ASSERT_EQ(publish::RunDescriptor(args), publish::kExitOk);
    }

    // Runs the check with its standard output captured, and lets exceptions through to the test.
    static TCheckRun Check(const std::vector<std::string>& Args) {
        testing::internal::CaptureStdout();
        TCheckRun run;
        try {
            run.Code = publish::RunCheck(Args);
        } catch (...) {
            // Google Test allows one capture of stdout at a time, so it must be ended here too, or
            // the next Check would abort.
            testing::internal::GetCapturedStdout();
            throw;
        }
        run.Output = testing::internal::GetCapturedStdout();
        return run;
    }

    // Well before the expiry, so that no warning shows.
    static constexpr const char* kNow = "2029-01-01T00:00:00Z";
    // 365 days after kNow, as 2029 is no leap year; the expected summary counts on it.
    static constexpr const char* kExpires = "2030-01-01T00:00:00Z";

    // Declared first because the paths below are built from it, and destroyed last, so the server
    // is gone before its directory is removed.
    test::TempDir Dir_;
    const fs::path Site_ = Dir_.Path() / "site";
    const fs::path App_ = Site_ / "app";
    const fs::path Descriptor_ = Dir_.Path() / "launch.xml";
    std::unique_ptr<publish::TLaunchServer> Server_;
};

TEST_F(PublishCheck, FindsAGoodReleaseWholeOverHttpAndInItsDirectory) {
    const fs::path previous = Dir_.Path() / "previous.xml";
    std::string text = test::ReadFile(Descriptor_);
    // Both texts have 11 characters, and only the release number changes. The copy keeps the
    // signature made for release 2, and the expected summary shows no complaint about that.
    text.replace(text.find("release=\"2\""), 11, "release=\"1\"");
    test::WriteFile(previous, text);
    const std::vector<std::string> common = {
        "--key", QEVA_SIGNING_EC_PUBLIC_KEY, "--previous", previous.string(), "--now", kNow};
    // Two files, one index because only bin/app passes the threshold, and release 2 above the
    // previous 1. The same text is expected over HTTP and with --dir.
    const std::string summary =
        "check: 2 files, 1 chunk index, signature valid (P-256), expires in 365 days, release 2 "
        "(previous: release 1): no problems\n";

    std::vector<std::string> overHttp = common;
    overHttp.push_back(Descriptor_.string());
    TCheckRun run = Check(overHttp);
    EXPECT_EQ(run.Code, publish::kExitOk);
    EXPECT_EQ(run.Output, summary);

    std::vector<std::string> inDirectory = common;
    inDirectory.insert(inDirectory.end(), {"--dir", App_.string(), Descriptor_.string()});
    run = Check(inDirectory);
    EXPECT_EQ(run.Code, publish::kExitOk);
    EXPECT_EQ(run.Output, summary);

    // Unsigned without a key: a template for serve, not a fault.
    MakeRelease(Server_->BaseUrl() + "/app", {});
    run = Check({"--now", kNow, Descriptor_.string()});
    EXPECT_EQ(run.Code, publish::kExitOk);
    EXPECT_NE(run.Output.find("not signed (a template for serve)"), std::string::npos)
        << run.Output;

    // A time that cannot be parsed is thrown as a usage error and does not become an exit code.
    EXPECT_THROW(Check({"--now", "tomorrow", Descriptor_.string()}), publish::TUsageError);
}

TEST_F(PublishCheck, ReportsEachFaultOnItsOwnLine) {
    // One row per fault: prepare damages a fresh release, args are added to the command, and line
    // is what the output has to begin with.
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::vector<std::string> args;  // before the descriptor
        std::string line;               // the start of the one problem line
    };
    const std::string ecKey = QEVA_SIGNING_EC_PUBLIC_KEY;
    const std::string at = "at " + Server_->BaseUrl() + "/app/";
    const auto flipByte = [](const fs::path& Path, std::size_t At) {
        std::string bytes = test::ReadFile(Path);
        // Flipping the lowest bit always changes the byte and keeps the size, so the hash is what
        // differs, not the length.
        bytes[At] = static_cast<char>(bytes[At] ^ 1);
        test::WriteFile(Path, bytes);
    };
    // Where a line ends in a newline, the whole problem line is fixed; the others stop before
    // details such as hash values. The time in the expired row is one second past kExpires, and
    // the release row compares the descriptor with itself, so 2 is not above 2.
    const std::vector<Case> cases = {
        {"a changed byte",
         [&] { flipByte(App_ / "bin" / "app", 5000); },
         {},
         "problem: \"bin/app\": SHA-256 "},
        {"another size",
         [&] { test::WriteFile(App_ / "lib" / "a b.txt", "longer text"); },
         {},
         "problem: \"lib/a b.txt\": wrong size " + at +
             "lib/a%20b.txt: The server announced 11 bytes instead of the declared 4."},
        {"a missing file",
         [&] { fs::remove(App_ / "lib" / "a b.txt"); },
         {},
         "problem: \"lib/a b.txt\": not fetched from " + Server_->BaseUrl() +
             "/app/lib/a%20b.txt: Unexpected response status code: 404"},
        {"a missing file in the directory",
         [&] { fs::remove(App_ / "lib" / "a b.txt"); },
         {"--dir", App_.string()},
         "problem: \"lib/a b.txt\": is listed but is no file in " + App_.string()},
        {"a tampered chunk index head",
         [&] { flipByte(App_ / "bin" / "app.qeva-chunks", 60); },
         {},
         "problem: \"bin/app.qeva-chunks\": head SHA-256 "},
        {"another key",
         [] {},
         {"--key", QEVA_SIGNING_PUBLIC_KEY},
         "problem: the signature does not verify with the given key\n"},
        {"an unsigned document",
         [&] { MakeRelease(Server_->BaseUrl() + "/app", {}); },
         {"--key", ecKey},
         "problem: not signed\n"},
        {"expired",
         [] {},
         {"--now", "2030-01-01T00:00:01Z"},
         "problem: expired at 2030-01-01T00:00:00Z (now 2030-01-01T00:00:01Z)\n"},
        {"a release that does not grow",
         [] {},
         {"--previous", Descriptor_.string()},
         "problem: release 2, not above the previous descriptor's release 2\n"},
        {"credentials in the base",
         [&] {
             const std::string base = Server_->BaseUrl();
             MakeRelease("http://user:secret@" + base.substr(base.find("://") + 3) + "/app", {});
             // The removal comes after MakeRelease, which would write the file again. The missing
             // file forces a message that contains the URL.
             fs::remove(App_ / "lib" / "a b.txt");
         },
         {},
         "problem: \"lib/a b.txt\": not fetched from " + Server_->BaseUrl() + "/app/lib/"},
    };
    for (const Case& c : cases) {
        // A new release per row undoes the damage of the row before, so each row is judged alone.
        // It has to come before prepare.
        MakeRelease(Server_->BaseUrl() + "/app", {"--key", QEVA_SIGNING_EC_PRIVATE_KEY});
        c.prepare();
        std::vector<std::string> args = c.args;
        // Rows without a time of their own get kNow, so the result does not depend on the day the
        // test runs.
        if (std::find(args.begin(), args.end(), "--now") == args.end()) {
            args.insert(args.end(), {"--now", kNow});
        }
        args.push_back(Descriptor_.string());
        const TCheckRun run = Check(args);
        EXPECT_EQ(run.Code, publish::kExitFailed) << c.what;
        // The output must begin with the expected problem and, below, count exactly one, so a
        // fault that sets off further reports fails the row.
        EXPECT_TRUE(run.Output.starts_with(c.line)) << c.what << ":\n" << run.Output;
        EXPECT_NE(run.Output.find(": 1 problem\n"), std::string::npos) << c.what << ":\n"
                                                                       << run.Output;
        // Asked of every row, though only the last one puts a password into the base URL.
        EXPECT_EQ(run.Output.find("secret"), std::string::npos) << c.what;
    }
}

}  // namespace
}  // namespace qeva
