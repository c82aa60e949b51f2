#pragma once

#include <string>
#include <vector>

// A small program the launcher tests start. Each argument is one action, done
// in order:
//   out=TEXT    prints TEXT and a line end on standard output
//   err=TEXT    the same on standard error
//   sleep=MS    sleeps MS milliseconds
//   exit=CODE   ends at once with CODE
//   args=FILE   writes every argument it received, one per line, to FILE
//   probe=H,NAME  prints "handle H holds NAME" when the handle (Linux:
//               descriptor) number H is open in this process on a file whose
//               path ends in NAME, else "handle H free"
// Other arguments are ignored. Without exit=, the program ends with 0.
namespace qeva::test {

// Platform part: the arguments after the program's name, as UTF-8, and the
// handle probe.
std::vector<std::string> ChildArguments(int argc, char** argv);
// The path of the file the handle is open on; empty when it is none.
std::string HandlePath(unsigned long long Value);

}  // namespace qeva::test
