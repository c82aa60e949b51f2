#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/AsyncCallQueue.h"
#include "core/MainLoop.h"
#include "core/MainLoop_posix.h"

namespace qeva {

namespace {
bool g_quit = false;  // main thread only
}

void RunMessageLoop() {
    g_quit = false;
    while (!g_quit) {
        MainQueue().ProcessPending();
        if (!g_quit) {
            MainQueue().WaitForWork(std::chrono::hours(1));
        }
    }
}

void QuitMessageLoop() {
    g_quit = true;
}

// GTK gives its window the keys' dialog meaning itself.
void SetDialogWindow(void*) {}

TMainQueueWake::TMainQueueWake() {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        throw std::runtime_error(std::string("Unable to create the queue's wake-up descriptor: ") +
                                 std::strerror(errno));
    }
    Fd_ = std::shared_ptr<const int>(new int(fd), [](const int* Owned) {
        close(*Owned);
        delete Owned;
    });
    MainQueue().SetWakeHandler([owner = Fd_] {
        // A counter that is already non-zero stays readable; a full counter
        // (EAGAIN) is readable too, so a failed write loses nothing.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(*owner, &one, sizeof one);
    });
}

TMainQueueWake::~TMainQueueWake() {
    MainQueue().SetWakeHandler(nullptr);
}

void TMainQueueWake::Clear() {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto taken = read(*Fd_, &count, sizeof count);
}

}  // namespace qeva
