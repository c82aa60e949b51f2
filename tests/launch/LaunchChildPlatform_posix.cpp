/*
 * Takes the arguments as they come and finds a descriptor's file through its link in /proc.
 */
#include <unistd.h>

#include "LaunchChild.h"

namespace qeva::test {

std::vector<std::string> ChildArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

std::string HandlePath(unsigned long long Value) {
    char path[4096];
    std::string link = "/proc/self/fd/" + std::to_string(Value);
    // readlink adds no terminating null, so the returned length bounds the text; a failure gives
    // -1 and so an empty path.
    ssize_t length = ::readlink(link.c_str(), path, sizeof path);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace qeva::test
