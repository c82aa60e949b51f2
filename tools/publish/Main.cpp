// qeva-publish: the publisher's key generation, signing and checking of
// launch descriptors, with the launcher's own canonical content.
#include <iostream>
#include <string>
#include <vector>

#include "CommandLine.h"

int main(int argc, char** argv) {
    using namespace qeva::publish;
    const std::vector<std::string> args(argv + 1, argv + argc);
    return RunCommandLine(PublishCommands(), args, std::cout, std::cerr);
}
