#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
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

// The applications this process started and has not reaped: its own
// children, which are never taken for processes it adopted.
class TStartedApplications {
  public:
    void Add(pid_t Pid) {
        const std::lock_guard lock(Mutex_);
        Pids_.push_back(Pid);
    }
    void Remove(pid_t Pid) {
        const std::lock_guard lock(Mutex_);
        std::erase(Pids_, Pid);
    }
    bool Contains(pid_t Pid) {
        const std::lock_guard lock(Mutex_);
        return std::find(Pids_.begin(), Pids_.end(), Pid) != Pids_.end();
    }

  private:
    std::mutex Mutex_;
    std::vector<pid_t> Pids_;
};

TStartedApplications& StartedApplications() {
    static TStartedApplications started;
    return started;
}

// One process as /proc/<pid>/stat tells it.
struct TProcStat {
    pid_t Pid = 0;
    pid_t Parent = 0;
    char State = 0;
    // Clock ticks after boot: with the id, it names one process for good.
    unsigned long long StartTime = 0;
};

std::optional<TProcStat> ReadProcStat(pid_t Pid) {
    const std::string path = "/proc/" + std::to_string(Pid) + "/stat";
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.Valid()) {
        return std::nullopt;
    }
    char buffer[1024];
    ssize_t got;
    do {
        got = ::read(file.Get(), buffer, sizeof buffer - 1);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return std::nullopt;
    }
    buffer[got] = '\0';
    // The command name, in parentheses, may hold blanks and parentheses of
    // its own: the fields go on after the last ")".
    const char* fields = std::strrchr(buffer, ')');
    if (fields == nullptr) {
        return std::nullopt;
    }
    TProcStat stat;
    stat.Pid = Pid;
    int parent = 0;
    // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt
    // cmajflt utime stime cutime cstime priority nice num_threads
    // itrealvalue starttime
    if (std::sscanf(fields + 1,
                    " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d "
                    "%llu",
                    &stat.State, &parent, &stat.StartTime) != 3) {
        return std::nullopt;
    }
    stat.Parent = parent;
    return stat;
}

std::vector<TProcStat> ListProcesses() {
    std::vector<TProcStat> processes;
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) {
        return processes;
    }
    while (const dirent* entry = ::readdir(proc.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') {
            continue;
        }
        if (const auto stat = ReadProcStat(static_cast<pid_t>(pid))) {
            processes.push_back(*stat);
        }
    }
    return processes;
}

bool IsZombie(const TProcStat& Process) {
    return Process.State == 'Z' || Process.State == 'X';
}

// Whether the id still names the process the scan saw, alive: once a
// process descriptor is open on the id, the answer holds for it.
bool IsStillAlive(const TProcStat& Process) {
    const auto now = ReadProcStat(Process.Pid);
    return now && now->StartTime == Process.StartTime && !IsZombie(*now);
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
    unsigned long long startTime = 0;  // of the application, from /proc

    // The application and every process below it, also those it started
    // that have left its session or lost their parent; zombies left out.
    std::vector<TProcStat> Tree() const;
    // Sends SIGKILL to each and waits until they have ended, at most until
    // Deadline; false when none could be sent one.
    static bool KillAndWait(const std::vector<TProcStat>& Processes,
                            std::chrono::steady_clock::time_point Deadline);
    // Reaps the adopted processes of the application's tree that have ended.
    void ReapAdopted() const;
    // Whether this process adopted Process from the application's tree.
    bool IsAdopted(const TProcStat& Process) const;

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
        if (reaped) {
            StartedApplications().Remove(pid);
        }
        return reaped;
    }
};

bool TProcess::Impl::IsAdopted(const TProcStat& Process) const {
    // This process adopts what loses its parent in any tree it started; what
    // started before the application belongs to none of its tree, and another
    // application it started is a child of its own.
    return Process.Parent == ::getpid() && Process.Pid != pid && Process.StartTime >= startTime &&
           !StartedApplications().Contains(Process.Pid);
}

std::vector<TProcStat> TProcess::Impl::Tree() const {
    const std::vector<TProcStat> processes = ListProcesses();
    std::multimap<pid_t, const TProcStat*> children;
    std::vector<const TProcStat*> pending;
    for (const TProcStat& process : processes) {
        children.emplace(process.Parent, &process);
        if (process.Pid == pid || IsAdopted(process)) {
            pending.push_back(&process);
        }
    }
    std::vector<TProcStat> tree;
    while (!pending.empty()) {
        const TProcStat* process = pending.back();
        pending.pop_back();
        if (!IsZombie(*process)) {
            tree.push_back(*process);
        }
        const auto [first, last] = children.equal_range(process->Pid);
        for (auto child = first; child != last; ++child) {
            pending.push_back(child->second);
        }
    }
    return tree;
}

bool TProcess::Impl::KillAndWait(const std::vector<TProcStat>& Processes,
                                 std::chrono::steady_clock::time_point Deadline) {
    bool signalled = false;
    std::vector<UniqueFd> ending;
    for (const TProcStat& process : Processes) {
        UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, process.Pid, 0)));
        if (!handle.Valid()) {
            if (errno == ENOSYS) {
                // Kernels before 5.3 have no process descriptors: the plain
                // signal, and the next look tells whether it has ended.
                signalled = ::kill(process.Pid, SIGKILL) == 0 || signalled;
            }
            continue;
        }
        if (IsStillAlive(process) &&
            ::syscall(SYS_pidfd_send_signal, handle.Get(), SIGKILL, nullptr, 0) == 0) {
            signalled = true;
            ending.push_back(std::move(handle));
        }
    }
    for (const UniqueFd& process : ending) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            Deadline - std::chrono::steady_clock::now());
        pollfd ended{process.Get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ended, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
    }
    return signalled;
}

void TProcess::Impl::ReapAdopted() const {
    for (const TProcStat& process : ListProcesses()) {
        if (IsZombie(process) && IsAdopted(process)) {
            ::waitpid(process.Pid, nullptr, WNOHANG);
        }
    }
}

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
    // What the application starts and then leaves without a parent comes to
    // this process instead of to init: a kill can still find it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

    pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("Cannot start \"" + Settings.Program + "\": " + ErrorText(errno));
    }
    if (pid == 0) {
        plan.Run(input.Get(), output.write.Get(), report.write.Get());
    }

    report.write.Reset();
    Impl_->pid = pid;
    StartedApplications().Add(pid);
    if (std::optional<int> error = ReadStartError(report.read)) {
        Impl_->Reap(0);
        throw std::runtime_error("Cannot start \"" + Settings.Program + "\": " + ErrorText(*error));
    }

    Impl_->output = std::move(output.read);
    if (const auto stat = ReadProcStat(pid)) {
        Impl_->startTime = stat->StartTime;
    }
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
    // refused. Until the application is reaped its id cannot be reused, so
    // its process group is still its own.
    if (!IsRunning()) {
        return;
    }
    ::killpg(Impl_->pid, SIGKILL);
    // The group misses what left the application's session. The tree finds
    // it; what a dying process started in the meantime comes to this
    // process, so looking again until nothing is left finds that too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const std::vector<TProcStat> tree = Impl_->Tree();
        Impl_->ReapAdopted();
        // A process that refuses the signal (it runs as another user) stops
        // the search rather than keeping it busy until the deadline.
        if (tree.empty() || std::chrono::steady_clock::now() >= deadline ||
            !Impl::KillAndWait(tree, deadline)) {
            break;
        }
    }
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
    fds[count++] = {Wake.Impl_->pipe.read.Get(), POLLIN, 0};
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
