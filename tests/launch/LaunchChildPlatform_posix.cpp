#include <fcntl.h>

#include "LaunchChild.h"

namespace qeva::test {

std::vector<std::string> ChildArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

bool HandleIsOpen(unsigned long long Value) {
    return ::fcntl(static_cast<int>(Value), F_GETFD) != -1;
}

}  // namespace qeva::test
