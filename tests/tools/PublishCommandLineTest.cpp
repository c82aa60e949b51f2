// qeva-publish's command line: help and --version, and each command's own
// usage when asked for or beside a usage error.
#include <gtest/gtest.h>

#include <sstream>

#include "CommandLine.h"
#include "Commands.h"
#include "util/Locations.h"

namespace qeva {
namespace {

// Runs the tool's command line in memory: RunTool passes arguments and two string streams to the
// command table and returns the exit code with both texts, so no process is started. UsageOf takes
// the expected usage from that same table, so the tests follow a changed text without being
// edited. What matters throughout is which stream gets what: requested help and the version go to
// standard output, while a usage error goes to standard error and leaves standard output empty.
struct TRun {
    int code = -1;
    std::string out;
    std::string err;
};

// Args start at the command, without a program name, as in {"sign", "--frob", "f.xml"}.
TRun RunTool(const std::vector<std::string>& Args) {
    std::ostringstream out;
    std::ostringstream err;
    TRun run;
    run.code = publish::RunCommandLine(publish::PublishCommands(), Args, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

const char* UsageOf(const std::string& Name) {
    for (const publish::TCommand& command : publish::PublishCommands()) {
        if (Name == command.Name) {
            return command.Usage;
        }
    }
    // An unknown name gives an empty text, so a misspelt command in a test shows up as a failed
    // comparison.
    return "";
}

TEST(PublishCommandLine, EveryCommandPrintsItsOwnUsageWhenAskedFor) {
    const std::string overall = publish::OverallUsage(publish::PublishCommands());
    for (const publish::TCommand& command : publish::PublishCommands()) {
        const std::string name = command.Name;
        // The blank after the name stops a usage line from passing when its command name merely
        // begins with this one.
        EXPECT_TRUE(std::string(command.Usage).starts_with("usage: qeva-publish " + name + " "))
            << name;
        // The overall help has to contain each command's usage word for word.
        EXPECT_NE(overall.find(command.Usage), std::string::npos) << name;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"help", name}, {name, "--help"}, {name, "-h"}}) {
            const TRun run = RunTool(args);
            EXPECT_EQ(run.code, publish::kExitOk) << args[0] << " " << args[1];
            EXPECT_EQ(run.out, command.Usage) << args[0] << " " << args[1];
            EXPECT_EQ(run.err, "") << args[0] << " " << args[1];
        }
    }
    for (const char* ask : {"help", "--help", "-h"}) {
        const TRun run = RunTool({ask});
        EXPECT_EQ(run.code, publish::kExitOk) << ask;
        EXPECT_EQ(run.out, overall) << ask;
    }
}

TEST(PublishCommandLine, VersionIsTheLaunchersOwn) {
    const TRun run = RunTool({"--version"});
    EXPECT_EQ(run.code, publish::kExitOk);
    // Compared whole, so nothing but the version line and its one newline may be printed.
    EXPECT_EQ(run.out, "qeva-publish " + GetLauncherVersion() + "\n");
}

// A usage error names its command and the problem, then shows that
// command's usage only, on standard error.
TEST(PublishCommandLine, AUsageErrorShowsTheCommandsUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string problem;  // the first line on stderr
        const char* usage;    // what follows it
    };
    // Has to outlive cases, which keep pointers into it from c_str().
    const std::string synopsis = publish::Synopsis(publish::PublishCommands());
    // Each problem is the complete first line. Port 70000, for instance, is a number but above
    // 65535, so it gets the same message as text would have to be judged by: the allowed range.
    const std::vector<Case> cases = {
        {{"sign", "--frob", "f.xml"}, "qeva-publish sign: unknown option --frob", UsageOf("sign")},
        {{"verify", "f.xml", "--key"},
         "qeva-publish verify: --key needs a value",
         UsageOf("verify")},
        {{"canonical", "a.xml", "b.xml"},
         "qeva-publish canonical: expected 1 file name, got 2",
         UsageOf("canonical")},
        {{"pack", "--dir", "d", "-o", "p", "x"},
         "qeva-publish pack: unexpected argument x",
         UsageOf("pack")},
        {{"descriptor", "--dir", "d", "--base", "http://h", "--app", "a"},
         "qeva-publish descriptor: --launch is required",
         UsageOf("descriptor")},
        // An option's value is never taken for a request for help.
        {{"descriptor", "--arg", "--help"},
         "qeva-publish descriptor: --dir is required",
         UsageOf("descriptor")},
        {{"keygen", "--out", "k", "--kind", "dsa"},
         "qeva-publish keygen: --kind is ec or rsa",
         UsageOf("keygen")},
        {{"serve", "--port", "70000"},
         "qeva-publish serve: --port needs a number from 0 to 65535",
         UsageOf("serve")},
        {{"help", "frobnicate"}, "qeva-publish help: unknown command frobnicate", synopsis.c_str()},
        {{"help", "sign", "verify"},
         "qeva-publish help: expected one command name",
         synopsis.c_str()},
        {{"frobnicate"}, "qeva-publish: unknown command frobnicate", synopsis.c_str()},
        {{"--frob"}, "qeva-publish: unknown option --frob", synopsis.c_str()},
    };
    for (const Case& c : cases) {
        const TRun run = RunTool(c.args);
        EXPECT_EQ(run.code, publish::kExitUsage) << c.problem;
        // Equality rather than a search: a second message or another command's usage would fail
        // it.
        EXPECT_EQ(run.err, c.problem + "\n" + c.usage) << c.problem;
        EXPECT_EQ(run.out, "") << c.problem;
    }
    // With no arguments there is no problem line, only the synopsis, but the exit code is still
    // that of a usage error.
    const TRun bare = RunTool({});
    EXPECT_EQ(bare.code, publish::kExitUsage);
    EXPECT_EQ(bare.err, synopsis);
}

}  // namespace
}  // namespace qeva
