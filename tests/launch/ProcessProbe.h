#pragma once

#include <chrono>

// Watching a process the test did not start itself, by its id.
namespace qeva::test {

// Waits until the process has ended (or is no more); false when it still runs
// after `Timeout`.
bool WaitForProcessEnd(unsigned long long Id, std::chrono::milliseconds Timeout);
// Ends it, so a failed test leaves nothing running.
void EndProcess(unsigned long long Id);

}  // namespace qeva::test
