/*
 * Opens a process by its id with just the access right each call needs, then waits on that handle
 * or terminates the process through it.
 */
#include <windows.h>

#include "ProcessProbe.h"
#include "util/UniqueHandle_win32.h"

namespace qeva::test {

bool WaitForProcessEnd(unsigned long long Id, std::chrono::milliseconds Timeout) {
    const UniqueKernelHandle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(Id)));
    if (!process.Valid()) {
        return true;
    }
    // A process handle becomes signalled when the process ends; a timeout yields another result
    // and so false.
    return ::WaitForSingleObject(process.Get(), static_cast<DWORD>(Timeout.count())) ==
           WAIT_OBJECT_0;
}

void EndProcess(unsigned long long Id) {
    const UniqueKernelHandle process(
        ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(Id)));
    if (process.Valid()) {
        ::TerminateProcess(process.Get(), 1);
    }
}

}  // namespace qeva::test
