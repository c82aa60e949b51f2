/*
 * Runs the program's arguments as a small script: those with an equals sign are split into an
 * action and a value and carried out in turn, until one ends the run or none is left.
 * ChildArguments supplies the arguments and HandlePath answers the probe.
 */
#include "LaunchChild.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <thread>

namespace qeva::test {

namespace {

void PrintLine(std::FILE* stream, const std::string& text) {
    std::fputs((text + "\n").c_str(), stream);
    // A pipe is fully buffered: the launcher must see each line at once.
    std::fflush(stream);
}

int RunChild(const std::vector<std::string>& Arguments) {
    for (const std::string& argument : Arguments) {
        // The first equals sign splits, so out=a=b prints a=b.
        std::size_t equals = argument.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        std::string_view action = std::string_view(argument).substr(0, equals);
        std::string value = argument.substr(equals + 1);
        if (action == "out") {
            PrintLine(stdout, value);
        } else if (action == "err") {
            PrintLine(stderr, value);
        } else if (action == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(value)));
        } else if (action == "exit") {
            return std::stoi(value);
        } else if (action == "args") {
            // Binary mode keeps LF from becoming CR LF on Windows, so the tests can compare the
            // same bytes on both platforms.
            std::ofstream out(value, std::ios::binary | std::ios::trunc);
            for (const std::string& received : Arguments) {
                out << received << '\n';
            }
        } else if (action == "probe") {
            // A value of 5,held.lock gives handle 5 and the name held.lock.
            std::size_t comma = value.find(',');
            std::string handle = value.substr(0, comma);
            std::string name = value.substr(comma + 1);
            std::string path = HandlePath(std::stoull(handle));
            // The length check has to come first: for a path shorter than the name, such as the
            // empty one of a closed handle, the subtraction would wrap around.
            bool holds = path.size() >= name.size() &&
                         path.compare(path.size() - name.size(), name.size(), name) == 0;
            PrintLine(stdout, "handle " + handle + (holds ? " holds " + name : " free"));
        }
    }
    return 0;
}

}  // namespace
}  // namespace qeva::test

int main(int argc, char** argv) {
    return qeva::test::RunChild(qeva::test::ChildArguments(argc, argv));
}
