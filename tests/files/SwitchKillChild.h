#pragma once

#include <string>
#include <vector>

// The program the switch's kill test starts. It makes a switch, or the
// recovery of one, and ends its own process abruptly (no unwinding, no
// flushing: as a power cut or a task manager would) right after the K-th step
// that changed the disk:
//   apply DEST K RECORDS LINK DOCUMENT NAME...
//       switches in every file staged in DEST; the NAMEs are all that the new
//       version lists, and its record for LINK holds DOCUMENT
//   recover DEST K
//       completes or undoes the switch pending in DEST
// Each step is printed as "step N NAME" before the process may end. A run
// with fewer than K steps prints "done N" (its number of steps) and ends
// with 0; a failure prints "failed: MESSAGE" and ends with 3, bad arguments
// with 2.
namespace qeva::test {

// The arguments after the program's name, as UTF-8.
std::vector<std::string> SwitchChildArguments(int Argc, char** Argv);
// Ends this process at once.
[[noreturn]] void KillOwnProcess();
// What TProcess::ExitCode reports for a process that ended by KillOwnProcess.
int KilledExitCode();

}  // namespace qeva::test
