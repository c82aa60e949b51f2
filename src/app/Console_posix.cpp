/*
 * Writes to the standard streams and turns SIGINT and SIGTERM into calls on the main thread. The
 * signal handler only writes a byte into a pipe; a reader thread blocks on the other end and posts
 * the callback to the main queue for each byte it gets. Handler and watcher share g_signalPipe, so
 * a second live watcher would take the signals over from the first.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "app/Console.h"
#include "core/AsyncCallQueue.h"
#include "util/UniqueHandle_posix.h"

namespace qeva {

namespace {

// A write may take fewer bytes than offered, so the loop sends the remainder. An interrupted call
// is repeated; after another error the rest of the text is dropped silently.
void WriteAll(int Fd, std::string_view Text) {
    while (!Text.empty()) {
        ssize_t written = ::write(Fd, Text.data(), Text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        Text.remove_prefix(static_cast<std::size_t>(written));
    }
}

int g_signalPipe = -1;  // write end, used only by the signal handler

extern "C" void OnSignal(int) {
    // The handler may run between a failed call and the check of its errno, so the value is put
    // back afterwards.
    int saved = errno;
    char byte = 1;
    if (g_signalPipe >= 0) {
        (void)!::write(g_signalPipe, &byte, 1);
    }
    errno = saved;
}

class PosixInterruptWatcher final : public InterruptWatcher {
  public:
    explicit PosixInterruptWatcher(std::function<void()> OnInterrupt)
        : OnInterrupt_(std::move(OnInterrupt)) {
        int fds[2];
        // Without a pipe no handler is installed and the signals keep their earlier effect; the
        // destructor recognises this by the invalid Write_.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        Read_.Reset(fds[0]);
        Write_.Reset(fds[1]);
        g_signalPipe = Write_.Get();
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, &OldInt_);
        sigaction(SIGTERM, &action, &OldTerm_);
        Reader_ = std::thread([this] { Watch(); });
    }

    ~PosixInterruptWatcher() override {
        if (!Write_.Valid()) {
            return;
        }
        // The old actions come back before the pipe closes, so that later signals no longer lead
        // to it.
        sigaction(SIGINT, &OldInt_, nullptr);
        sigaction(SIGTERM, &OldTerm_, nullptr);
        g_signalPipe = -1;
        Write_.Reset();  // the reader sees the end and stops
        // The thread still uses Read_, so that end is closed only after the join.
        Reader_.join();
        Read_.Reset();
    }

  private:
    void Watch() {
        char byte;
        for (;;) {
            ssize_t got = ::read(Read_.Get(), &byte, 1);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return;
            }
            MainQueue().Post(Guard_.Token(), OnInterrupt_);
        }
    }

    std::function<void()> OnInterrupt_;
    UniqueFd Read_;
    UniqueFd Write_;
    struct sigaction OldInt_ {};
    struct sigaction OldTerm_ {};
    PostGuard Guard_;
    std::thread Reader_;
};

}  // namespace

bool StdoutIsTerminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}
void WriteStdout(std::string_view Text) {
    WriteAll(STDOUT_FILENO, Text);
}
void ShowUserText(std::string_view Text) {
    WriteStdout(Text);
}

void WriteStderr(std::string_view Text) {
    WriteAll(STDERR_FILENO, Text);
}

std::unique_ptr<InterruptWatcher> InterruptWatcher::Install(std::function<void()> OnInterrupt) {
    return std::make_unique<PosixInterruptWatcher>(std::move(OnInterrupt));
}

}  // namespace qeva
