#pragma once

#include <string>
#include <vector>

// A small program the launch and app tests start. Each argument is one action, done
// in order:
//   out=TEXT    prints TEXT and a line end on standard output
//   err=TEXT    the same on standard error
//   part=TEXT   prints TEXT on standard output, without a line end
//   sleep=MS    sleeps MS milliseconds
//   exit=CODE   ends at once with CODE
//   args=FILE   writes every argument it received, one per line, to FILE
//   probe=H,NAME  prints "handle H holds NAME" when the handle (Linux:
//               descriptor) number H is open in this process on a file whose
//               path ends in NAME, else "handle H free"
//   pid=FILE    writes its process id to FILE (complete once FILE exists)
//   ticks=N,MS,FILE  N times: prints "tick I" on standard output, adds the
//               line I to FILE when that write succeeded, sleeps MS
//               milliseconds; then adds the line "done"
//   burst=BYTES prints BYTES bytes at once, in lines of 100 bytes: "line N "
//               filled up with "x"
//   spawn=FILE  starts a copy of itself that writes its id to FILE and
//               sleeps a minute, and does not wait for it
//   detach=FILE the same with the copy in a session of its own (Windows: a
//               process group of its own, without a console)
//   orphan=FILE starts a copy that does detach=FILE and ends at once, and
//               waits for that copy: the sleeping copy is left without its
//               parent
// Other arguments are ignored. Without exit=, the program ends with 0.
namespace qeva::test {

// Platform part: the arguments after the program's name, as UTF-8, and the
// handle probe.
std::vector<std::string> ChildArguments(int Argc, char** Argv);
// The path of the file the handle is open on; empty when it is none.
std::string HandlePath(unsigned long long Value);
// Standard output and error written byte for byte (no CR added on Windows).
void UseBinaryOutput();
// This process's id, and starting a copy of this program with `Arguments`.
unsigned long long OwnProcessId();
struct TCopyStart {
    bool NewSession = false;  // detached from this process's session or group
    bool Wait = false;        // returns once the copy has ended
};
void StartCopy(const std::vector<std::string>& Arguments, TCopyStart How = {});

}  // namespace qeva::test
