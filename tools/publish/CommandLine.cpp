// The tool's own options (help, --version) and the dispatch to a command,
// with the command's usage beside each of its usage errors.
#include "CommandLine.h"

#include <algorithm>
#include <exception>
#include <ostream>

#include "Commands.h"
#include "util/Errors.h"
#include "util/Locations.h"

namespace qeva::publish {

namespace {

const TCommand* Find(std::span<const TCommand> Commands, const std::string& Name) {
    const auto found = std::find_if(Commands.begin(), Commands.end(),
                                    [&Name](const TCommand& C) { return Name == C.Name; });
    return found == Commands.end() ? nullptr : &*found;
}

// help [COMMAND]: the whole usage, or the command's own.
int RunHelp(std::span<const TCommand> Commands, const std::vector<std::string>& Names,
            std::ostream& Out, std::ostream& Err) {
    if (Names.empty()) {
        Out << OverallUsage(Commands);
        return kExitOk;
    }
    const TCommand* command = Names.size() == 1 ? Find(Commands, Names.front()) : nullptr;
    if (command == nullptr) {
        Err << "qeva-publish help: "
            << (Names.size() == 1 ? "unknown command " + Names.front()
                                  : std::string("expected one command name"))
            << "\n"
            << Synopsis(Commands);
        return kExitUsage;
    }
    Out << command->Usage;
    return kExitOk;
}

int RunCommand(const TCommand& Command, const std::vector<std::string>& Args, std::ostream& Out,
               std::ostream& Err) {
    const std::string prefix = std::string("qeva-publish ") + Command.Name + ": ";
    try {
        return Command.Run(Args);
    } catch (const THelpRequested&) {
        Out << Command.Usage;
        return kExitOk;
    } catch (const TUsageError& e) {
        Err << prefix << e.what() << "\n" << Command.Usage;
        return kExitUsage;
    } catch (const std::exception& e) {
        // The launcher's own errors (a malformed document, a bad size) name
        // their class as its log does.
        Err << prefix;
        if (const auto* own = dynamic_cast<const QevaError*>(&e)) {
            Err << own->ClassName() << " - ";
        }
        Err << e.what() << "\n";
        return kExitFailed;
    }
}

}  // namespace

std::string Synopsis(std::span<const TCommand> Commands) {
    std::string usage =
        "usage: qeva-publish COMMAND [OPTION...] [FILE]\n"
        "       qeva-publish help [COMMAND]   every command's usage, or COMMAND's own (also:\n"
        "                                     COMMAND --help or -h)\n"
        "       qeva-publish --version        the tool's version\n"
        "Exit codes: 0 done, 1 failed (or a signature that does not verify), 2 a usage error.\n"
        "Commands:";
    for (const TCommand& command : Commands) {
        usage += std::string(" ") + command.Name;
    }
    return usage + "\n";
}

std::string OverallUsage(std::span<const TCommand> Commands) {
    std::string usage = Synopsis(Commands);
    for (const TCommand& command : Commands) {
        usage += std::string("\n") + command.Usage;
    }
    return usage;
}

int RunCommandLine(std::span<const TCommand> Commands, const std::vector<std::string>& Args,
                   std::ostream& Out, std::ostream& Err) {
    if (Args.empty()) {
        Err << Synopsis(Commands);
        return kExitUsage;
    }
    const std::string& first = Args.front();
    const std::vector<std::string> rest(Args.begin() + 1, Args.end());
    // "--help" is asked for: the usage goes to standard output with success
    // (the man page is made from it).
    if (first == "help" || first == "--help" || first == "-h") {
        return RunHelp(Commands, rest, Out, Err);
    }
    if (first == "--version" && rest.empty()) {
        Out << "qeva-publish " << GetLauncherVersion() << "\n";
        return kExitOk;
    }
    const TCommand* command = Find(Commands, first);
    if (command == nullptr) {
        Err << "qeva-publish: unknown " << (first.starts_with("-") ? "option " : "command ")
            << first << "\n"
            << Synopsis(Commands);
        return kExitUsage;
    }
    return RunCommand(*command, rest, Out, Err);
}

}  // namespace qeva::publish
