#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "launch/CommandText.h"
#include "launch/Process.h"
#include "util/UniqueHandle_posix.h"

namespace qeva {

namespace {

struct PipePair {
    UniqueFd read;
    UniqueFd write;
};

std::string ErrorText(int Error) {
    return std::string(std::strerror(Error)) + " (error " + std::to_string(Error) + ")";
}

PipePair MakePipe(int Flags) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | Flags) != 0) {
        throw std::runtime_error("Cannot create a pipe: " + ErrorText(errno));
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Opens one of the launcher's own files in the destination for writing,
// creating it. A symbolic link planted under that name is removed and a real
// file made in its place: writing through it could change any file the user
// may write. Anything else that is no regular file is refused.
UniqueFd OpenOwnFile(const std::string& Path, int Flags, mode_t Mode) {
    Flags |= O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    UniqueFd file(::open(Path.c_str(), Flags, Mode));
    if (!file.Valid() && errno == ELOOP) {
        if (::unlink(Path.c_str()) != 0 && errno != ENOENT) {
            throw std::runtime_error("Cannot replace the link \"" + Path +
                                     "\": " + ErrorText(errno));
        }
        file.Reset(::open(Path.c_str(), Flags | O_EXCL, Mode));
    }
    if (!file.Valid()) {
        throw std::runtime_error("Cannot create \"" + Path + "\": " + ErrorText(errno));
    }
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw std::runtime_error("Cannot create \"" + Path + "\": it is not a regular file");
    }
    ::fcntl(file.Get(), F_SETFL, ::fcntl(file.Get(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

// Between fork and exec only async-signal-safe calls are allowed: this
// reports errno to the parent and leaves.
[[noreturn]] void FailChild(int ReportFd) {
    int error = errno;
    ssize_t ignored = ::write(ReportFd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

}  // namespace

struct TWakeSignal::Impl {
    PipePair pipe = MakePipe(O_NONBLOCK);
};

TWakeSignal::TWakeSignal() : Impl_(std::make_unique<Impl>()) {}
TWakeSignal::~TWakeSignal() = default;

void TWakeSignal::Set() {
    // Never drained: the read end stays readable, so the signal stays set.
    char byte = 1;
    ssize_t ignored = ::write(Impl_->pipe.write.Get(), &byte, 1);
    (void)ignored;
}

struct TProcess::Impl {
    pid_t pid = -1;
    UniqueFd pidFd;   // readable once the process has ended, where supported
    UniqueFd output;  // the output file, read from the watch's own position
    bool reaped = false;
    int status = 0;

    bool Reap(int Options) {
        if (reaped) {
            return true;
        }
        int result;
        do {
            result = ::waitpid(pid, &status, Options);
        } while (result < 0 && errno == EINTR);
        if (result == pid) {
            reaped = true;
        } else if (result < 0) {
            // Reaped elsewhere: the process is gone and its code is lost.
            reaped = true;
            status = 0;
        }
        return reaped;
    }
};

TProcess::TProcess() : Impl_(std::make_unique<Impl>()) {}
TProcess::~TProcess() = default;

namespace {

// The output file, opened twice: once to hand to the application, once for
// the watch to read from its own position.
struct OutputFiles {
    UniqueFd write;
    UniqueFd read;
};

OutputFiles OpenOutput(const std::string& Path) {
    OutputFiles files;
    // Appending, so that whatever the application starts and hands its
    // output on to does not overwrite what came before.
    files.write = OpenOwnFile(Path, O_TRUNC | O_APPEND, 0644);
    // Non-blocking: should a FIFO have taken the file's place meanwhile, the
    // open must not wait for a writer (reading a regular file never waits).
    files.read.Reset(::open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!files.read.Valid()) {
        throw std::runtime_error("Cannot read \"" + Path + "\": " + ErrorText(errno));
    }
    struct stat written {};
    struct stat read {};
    if (::fstat(files.write.Get(), &written) != 0 || ::fstat(files.read.Get(), &read) != 0 ||
        written.st_dev != read.st_dev || written.st_ino != read.st_ino) {
        throw std::runtime_error("Cannot read \"" + Path +
                                 "\": it was replaced while being opened");
    }
    return files;
}

UniqueFd OpenNullInput() {
    UniqueFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!input.Valid()) {
        throw std::runtime_error("Cannot open the null device: " + ErrorText(errno));
    }
    return input;
}

// Everything the child needs, prepared before fork: after it only
// async-signal-safe calls are allowed, so nothing may be allocated there.
// Neither copied nor moved, since argv points into args.
class ChildPlan {
  public:
    explicit ChildPlan(const TProcessStart& Settings) : Args_{Settings.Program} {
        Args_.insert(Args_.end(), Settings.Parameters.begin(), Settings.Parameters.end());
        for (auto& arg : Args_) {
            Argv_.push_back(arg.data());
        }
        Argv_.push_back(nullptr);
        if (!Settings.WorkingDirectory.empty()) {
            Directory_ = Settings.WorkingDirectory.c_str();
        }
        rlimit limit{};
        MaxFd_ = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                     ? static_cast<int>(limit.rlim_cur)
                     : 65536;
    }
    ChildPlan(const ChildPlan&) = delete;
    ChildPlan& operator=(const ChildPlan&) = delete;

    // Runs in the child between fork and exec; a failure is reported
    // through reportFd.
    [[noreturn]] void Run(int Input, int Output, int ReportFd) const {
        if (::setsid() < 0) {
            FailChild(ReportFd);
        }
        if (Directory_ != nullptr && ::chdir(Directory_) != 0) {
            FailChild(ReportFd);
        }
        if (::dup2(Input, 0) < 0 || ::dup2(Output, 1) < 0 || ::dup2(Output, 2) < 0) {
            FailChild(ReportFd);
        }
        // Nothing of the launcher's but the three standard descriptors may
        // survive exec: an inherited lock file would stay locked by the child.
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int fd = 3; fd < MaxFd_; ++fd) {
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) {
            ::sigaction(sig, &action, nullptr);
        }
        ::execv(Argv_[0], Argv_.data());
        FailChild(ReportFd);
    }

  private:
    std::vector<std::string> Args_;
    std::vector<char*> Argv_;
    const char* Directory_ = nullptr;
    int MaxFd_ = 0;
};

// Waits until the child has run exec (the report pipe closes on its own) or
// has failed before it; returns the child's errno, or none after a good exec.
std::optional<int> ReadStartError(const UniqueFd& Report) {
    int error = 0;
    ssize_t got;
    do {
        got = ::read(Report.Get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof error)) {
        return error;
    }
    return std::nullopt;
}

}  // namespace

void TProcess::Start(const TProcessStart& Settings) {
    OutputFiles output = OpenOutput(Settings.OutputPath);
    UniqueFd input = OpenNullInput();
    PipePair report = MakePipe(0);
    const ChildPlan plan(Settings);

    pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("Cannot start \"" + Settings.Program + "\": " + ErrorText(errno));
    }
    if (pid == 0) {
        plan.Run(input.Get(), output.write.Get(), report.write.Get());
    }

    report.write.Reset();
    Impl_->pid = pid;
    if (std::optional<int> error = ReadStartError(report.read)) {
        Impl_->Reap(0);
        throw std::runtime_error("Cannot start \"" + Settings.Program + "\": " + ErrorText(*error));
    }

    Impl_->output = std::move(output.read);
    // Through syscall: glibc's declaration is not usable from C++ everywhere.
    // Without it (old kernels) the watch still sees the end at its next pass.
    Impl_->pidFd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool TProcess::IsRunning() {
    return Impl_->pid > 0 && !Impl_->Reap(WNOHANG);
}

std::int32_t TProcess::ExitCode() {
    if (!Impl_->reaped) {
        return 0;
    }
    if (WIFEXITED(Impl_->status)) {
        return WEXITSTATUS(Impl_->status);
    }
    if (WIFSIGNALED(Impl_->status)) {
        return -WTERMSIG(Impl_->status);
    }
    return 0;
}

void TProcess::Terminate(std::uint32_t) {
    // A signal cannot carry an exit code; SIGKILL is the one that cannot be
    // refused. The application leads its own session, so its process group
    // holds it and what it started; until it is reaped its id cannot be
    // reused, so the group is still its own.
    if (!IsRunning()) {
        return;
    }
    ::killpg(Impl_->pid, SIGKILL);
    if (Impl_->pidFd.Valid()) {
        pollfd ended{Impl_->pidFd.Get(), POLLIN, 0};
        ::poll(&ended, 1, 5000);
        Impl_->Reap(WNOHANG);
    } else {
        Impl_->Reap(0);
    }
}

std::string TProcess::ReadOutput(std::size_t MaxBytes) {
    std::string text;
    char buffer[16384];
    while (text.size() < MaxBytes) {
        std::size_t wanted = std::min(sizeof buffer, MaxBytes - text.size());
        ssize_t got = ::read(Impl_->output.Get(), buffer, wanted);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

std::int64_t TProcess::OutputSize() {
    struct stat info {};
    return ::fstat(Impl_->output.Get(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
}

void TProcess::SeekOutput(std::int64_t Position) {
    ::lseek(Impl_->output.Get(), static_cast<off_t>(Position), SEEK_SET);
}

void TProcess::WaitForActivity(TWakeSignal& Wake, std::chrono::milliseconds Timeout) {
    pollfd fds[2];
    nfds_t count = 0;
    fds[count++] = {Wake.Native().pipe.read.Get(), POLLIN, 0};
    if (Impl_->pidFd.Valid() && !Impl_->reaped) {
        fds[count++] = {Impl_->pidFd.Get(), POLLIN, 0};
    }
    ::poll(fds, count, static_cast<int>(Timeout.count()));
}

bool IsJavaProgramName(std::string_view FileName) {
    return FileName == "java";
}

std::string RepeatScriptText(std::string_view Program, const std::vector<std::string>& Arguments) {
    return "#!/bin/sh\n" + ShellLine(Program, Arguments) + "\n";
}

void WriteRepeatScript(const std::string& Path, const std::string& Text) {
    UniqueFd file = OpenOwnFile(Path, O_TRUNC, 0755);
    // An existing file keeps its mode through O_TRUNC; the script must run.
    if (::fchmod(file.Get(), 0755) != 0) {
        throw std::runtime_error("Cannot create \"" + Path + "\": " + ErrorText(errno));
    }
    std::size_t done = 0;
    while (done < Text.size()) {
        ssize_t wrote = ::write(file.Get(), Text.data() + done, Text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            throw std::runtime_error("Cannot write \"" + Path + "\": " + ErrorText(errno));
        }
        done += static_cast<std::size_t>(wrote);
    }
}

}  // namespace qeva
