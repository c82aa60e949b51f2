/*
 * Tests a descriptor with fcntl and passes the arguments after the program's name to RunChild.
 */
#include <fcntl.h>

#include "LaunchChild.h"

namespace qeva::test {

bool HandleIsOpen(unsigned long long Value) {
    // F_GETFD only reads flags, and fails for a number that is not open.
    return ::fcntl(static_cast<int>(Value), F_GETFD) != -1;
}

}  // namespace qeva::test

int main(int argc, char** argv) {
    return qeva::test::RunChild(std::vector<std::string>(argv + 1, argv + argc));
}
