/*
 * Ties subcommand names to their usage texts and run functions in one static table; the returned
 * span points into it, so it stays valid for the program's life.
 */
#include "CommandLine.h"
#include "Commands.h"
#include "Serve.h"

namespace qeva::publish {

std::span<const TCommand> PublishCommands() {
    static const TCommand commands[] = {
        {"keygen", kKeygenUsage, RunKeygen},
        {"sign", kSignUsage, RunSign},
        {"verify", kVerifyUsage, RunVerify},
        {"canonical", kCanonicalUsage, RunCanonical},
        {"descriptor", kDescriptorUsage, RunDescriptor},
        {"pack", kPackUsage, RunPack},
        {"check", kCheckUsage, RunCheck},
        {"serve", kServeUsage, RunServe},
    };
    return commands;
}

}  // namespace qeva::publish
