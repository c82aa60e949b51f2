#include <windows.h>

#include "ProcessProbe.h"

namespace qeva::test {

bool WaitForProcessEnd(unsigned long long Id, std::chrono::milliseconds Timeout) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(Id));
    if (process == nullptr) {
        return true;
    }
    bool done =
        ::WaitForSingleObject(process, static_cast<DWORD>(Timeout.count())) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return done;
}

void EndProcess(unsigned long long Id) {
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(Id));
    if (process != nullptr) {
        ::TerminateProcess(process, 1);
        ::CloseHandle(process);
    }
}

}  // namespace qeva::test
