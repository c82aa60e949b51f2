#pragma once

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace qeva::publish {

// Exit codes of every subcommand.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // an error, or a signature that does not verify
constexpr int kExitUsage = 2;

// A command line that does not fit the subcommand.
class TUsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// "--help" or "-h" where an option may stand: the command's usage is asked
// for instead of its work.
class THelpRequested : public std::runtime_error {
  public:
    THelpRequested() : std::runtime_error("help requested") {}
};

// The options a subcommand knows, by kind.
struct TOptionSpec {
    std::vector<std::string> Single;      // "--name value", at most once
    std::vector<std::string> Repeatable;  // "--name value", any number of times
    std::vector<std::string> Flags;       // "--name" alone
};

// Parsed options and the remaining arguments.
struct TArguments {
    std::map<std::string, std::string> Options;
    std::map<std::string, std::vector<std::string>> Lists;
    std::set<std::string> Flags;
    std::vector<std::string> Files;

    // Raises TUsageError for an unknown option, a missing value, or a number
    // of files other than FileCount; THelpRequested for "--help" or "-h".
    static TArguments Parse(const std::vector<std::string>& Args,
                            const std::vector<std::string>& Known, std::size_t FileCount);
    static TArguments Parse(const std::vector<std::string>& Args, const TOptionSpec& Spec,
                            std::size_t FileCount);
    // Raises TUsageError when the option was not given.
    const std::string& Required(const std::string& Name) const;
    std::string Optional(const std::string& Name, std::string Default = {}) const;
    // The values of a repeatable option in command-line order.
    std::vector<std::string> List(const std::string& Name) const;
    bool Has(const std::string& Flag) const { return Flags.count(Flag) != 0; }
};

// The subcommands; each gets the arguments after its name and returns the
// exit code. Errors other than usage errors are raised.
int RunKeygen(const std::vector<std::string>& Args);
int RunSign(const std::vector<std::string>& Args);
int RunVerify(const std::vector<std::string>& Args);
int RunCanonical(const std::vector<std::string>& Args);
int RunDescriptor(const std::vector<std::string>& Args);
int RunPack(const std::vector<std::string>& Args);
int RunCheck(const std::vector<std::string>& Args);
extern const char* const kCheckUsage;

// Each subcommand's usage, "usage: qeva-publish NAME ..." and what it does.
extern const char* const kKeygenUsage;
extern const char* const kSignUsage;
extern const char* const kVerifyUsage;
extern const char* const kCanonicalUsage;
extern const char* const kDescriptorUsage;
extern const char* const kPackUsage;
extern const char* const kServeUsage;

}  // namespace qeva::publish
