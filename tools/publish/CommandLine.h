#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <vector>

namespace qeva::publish {

// One subcommand: its name, its own usage text (printed for "help NAME",
// "NAME --help" and with a usage error) and what runs it.
struct TCommand {
    const char* Name;
    const char* Usage;
    int (*Run)(const std::vector<std::string>& Args);
};

// Every subcommand of qeva-publish; adding one is adding its row here.
std::span<const TCommand> PublishCommands();

// How to call the tool and the commands' names: what a command line that
// names no command it knows is answered with.
std::string Synopsis(std::span<const TCommand> Commands);
// The whole usage: the synopsis, then each command's usage.
std::string OverallUsage(std::span<const TCommand> Commands);

// qeva-publish's command line (the arguments after the program name): help
// and --version, or the named command. Usage and help go to Out when asked
// for, to Err with a usage error. Returns the exit code.
int RunCommandLine(std::span<const TCommand> Commands, const std::vector<std::string>& Args,
                   std::ostream& Out, std::ostream& Err);

}  // namespace qeva::publish
