/*
 * Carries out a small script given on the command line. The main function sets the output mode
 * first, gets the arguments from the platform part and hands them to RunChild, which finishes one
 * action before it reads the next. Actions that need another process call StartCopy with new
 * arguments, which the copy interprets through this same code. No variable carries over from one
 * action to the next, so they affect each other only through the streams, files and processes they
 * leave behind.
 */
#include "LaunchChild.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

namespace qeva::test {

namespace {

void PrintLine(std::FILE* Stream, const std::string& Text) {
    std::fputs((Text + "\n").c_str(), Stream);
    // A pipe is fully buffered: the launcher must see each line at once.
    std::fflush(Stream);
}

void AppendLine(const std::string& Path, const std::string& Line) {
    // Opened and closed for each call, so the line has left the stream's buffer when the function
    // returns; append mode keeps the earlier lines.
    std::ofstream out(Path, std::ios::binary | std::ios::app);
    out << Line << '\n';
}

// Written aside and renamed, so a reader never sees half of it.
void WriteWhole(const std::string& Path, const std::string& Text) {
    {
        std::ofstream out(Path + ".part", std::ios::binary | std::ios::trunc);
        out << Text;
    }
    // The inner block has already closed the stream, so the whole text is written out before the
    // file gets its final name.
    std::filesystem::rename(Path + ".part", Path);
}

std::vector<std::string> SplitCommas(const std::string& Value) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Empty pieces are kept: "5,,f" gives "5", "" and "f", and an empty value gives one empty
    // piece, so the result has at least one element.
    for (std::size_t comma; (comma = Value.find(',', start)) != std::string::npos;
         start = comma + 1) {
        parts.push_back(Value.substr(start, comma - start));
    }
    parts.push_back(Value.substr(start));
    return parts;
}

int RunChild(const std::vector<std::string>& Arguments) {
    for (const std::string& argument : Arguments) {
        // Only the first sign splits, so "out=a=b" prints "a=b".
        std::size_t equals = argument.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        std::string_view action = std::string_view(argument).substr(0, equals);
        std::string value = argument.substr(equals + 1);
        if (action == "out") {
            PrintLine(stdout, value);
        } else if (action == "part") {
            std::fputs(value.c_str(), stdout);
            std::fflush(stdout);
        } else if (action == "err") {
            PrintLine(stderr, value);
        } else if (action == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(value)));
        } else if (action == "exit") {
            // Returning here leaves the arguments after this one undone.
            return std::stoi(value);
        } else if (action == "args") {
            std::ofstream out(value, std::ios::binary | std::ios::trunc);
            for (const std::string& received : Arguments) {
                out << received << '\n';
            }
        } else if (action == "pid") {
            WriteWhole(value, std::to_string(OwnProcessId()));
        } else if (action == "ticks") {
            std::vector<std::string> parts = SplitCommas(value);
            int count = std::stoi(parts.at(0));
            for (int i = 1; i <= count; ++i) {
                std::string line = "tick " + std::to_string(i) + "\n";
                // The flush is part of the test because fputs may only fill the buffer; a closed
                // reader then shows up when the bytes are really sent.
                bool written = std::fputs(line.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
                if (written) {
                    AppendLine(parts.at(2), std::to_string(i));
                }
                // The stream's error flag stays set until it is cleared; each tick starts without
                // the failure of the one before.
                std::clearerr(stdout);
                std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(parts.at(1))));
            }
            AppendLine(parts.at(2), "done");
        } else if (action == "burst") {
            long long number = 0;
            // With burst=250 the pieces are 100, 100 and 50 bytes; the last is cut short and so
            // has no line end. Zero or less writes nothing.
            for (long long left = std::stoll(value); left > 0; left -= 100) {
                std::string line = "line " + std::to_string(++number) + " ";
                line.resize(99, 'x');
                line += '\n';
                std::fwrite(line.data(), 1, static_cast<std::size_t>(std::min(left, 100LL)),
                            stdout);
            }
            std::fflush(stdout);
        } else if (action == "spawn") {
            StartCopy({"pid=" + value, "sleep=60000"});
        } else if (action == "detach") {
            StartCopy({"pid=" + value, "sleep=60000"}, {.NewSession = true});
        } else if (action == "orphan") {
            // The file name travels through two copies: orphan=F starts detach=F, which starts
            // pid=F with the sleep. The wait covers only the first copy, which ends without
            // waiting for the second.
            StartCopy({"detach=" + value}, {.Wait = true});
        } else if (action == "probe") {
            std::size_t comma = value.find(',');
            std::string handle = value.substr(0, comma);
            std::string name = value.substr(comma + 1);
            std::string path = HandlePath(std::stoull(handle));
            // The size test comes first, since the subtraction would wrap for a path shorter than
            // the name. An empty path, meaning no file was found, therefore reads as free for a
            // non-empty name.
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
    // Must precede RunChild, so that its first output is already written in the chosen mode.
    qeva::test::UseBinaryOutput();
    return qeva::test::RunChild(qeva::test::ChildArguments(argc, argv));
}
