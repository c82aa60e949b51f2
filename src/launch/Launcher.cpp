#include "launch/Launcher.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/Logger.h"
#include "core/MainThread.h"
#include "launch/CommandText.h"
#include "launch/ProgramPath.h"
#include "util/OwnFiles.h"

namespace qeva {

namespace {

using Clock = std::chrono::steady_clock;

// How long the watch sleeps at most before it looks at the flags and the
// output file again.
constexpr std::chrono::milliseconds kWatchPass{20};

// The most of the application's output that one watch adds to the log; the
// output file keeps all of it.
constexpr std::size_t kLoggedOutputLimit = std::size_t{1} << 20;
// A line without an end that grows this long is logged as it stands.
constexpr std::size_t kLongestHeldLine = std::size_t{64} << 10;

bool IsLineEnd(char c) {
    return c == '\n' || c == '\r';
}

// The length of the text up to its last line end; a CR at the very end may
// still get its LF, so it does not count yet.
std::size_t CompleteLength(std::string_view text) {
    for (std::size_t i = text.size(); i > 0; --i) {
        char c = text[i - 1];
        if (c == '\n' || (c == '\r' && i < text.size())) {
            return i;
        }
    }
    return 0;
}

// Logs the application's output file as the watch reads it: complete lines
// at each pass, the rest at the end. Once the output outgrows what may be
// logged, the watch stops reading; its end logs one line about the gap and
// then as much of the file's tail as still fits.
class OutputLog {
  public:
    OutputLog(TProcess& AProcess, std::string APath)
        : Process_(AProcess), Path_(std::move(APath)) {}

    void Pass() { Read(false); }

    void Finish() {
        Read(true);
        if (Skipping_) {
            LogTail();
        }
    }

  private:
    void Read(bool final) {
        if (Skipping_) {
            return;
        }
        std::size_t room = kLoggedOutputLimit - Logged_;
        // One byte more than fits tells that the output has outgrown the log.
        Held_ += Process_.ReadOutput(room + 1 - Held_.size());
        if (Held_.size() > room) {
            Skipping_ = true;
            return;
        }
        std::size_t end = final ? Held_.size() : CompleteLength(Held_);
        if (end == 0 && Held_.size() >= kLongestHeldLine) {
            end = Held_.size();
        }
        if (end > 0) {
            Log.Add(OutputLines(std::string_view(Held_).substr(0, end)));
            Logged_ += end;
            LoggedEnd_ += static_cast<std::int64_t>(end);
            Held_.erase(0, end);
        }
    }

    void LogTail() {
        // A file emptied meanwhile (a new launch) has nothing more to give.
        std::int64_t size = std::max(Process_.OutputSize(), LoggedEnd_);
        auto room = static_cast<std::int64_t>(kLoggedOutputLimit - Logged_);
        std::int64_t tailStart = LoggedEnd_;
        std::string tail;
        if (size - LoggedEnd_ > room) {
            // The byte before the tail tells whether it begins a line; a
            // line cut in two is left out whole.
            Process_.SeekOutput(size - room - 1);
            tail = Process_.ReadOutput(static_cast<std::size_t>(room + 1));
            std::size_t start = 1;
            if (!tail.empty() && !IsLineEnd(tail.front())) {
                std::size_t lineEnd = tail.find_first_of("\r\n");
                start = lineEnd == std::string::npos ? 1 : lineEnd + 1;
            }
            if (start < tail.size() && tail[start - 1] == '\r' && tail[start] == '\n') {
                ++start;
            }
            start = std::min(start, tail.size());
            tail.erase(0, start);
            tailStart = size - room - 1 + static_cast<std::int64_t>(start);
        } else {
            Process_.SeekOutput(LoggedEnd_);
            tail = Process_.ReadOutput(static_cast<std::size_t>(size - LoggedEnd_));
        }
        if (tailStart > LoggedEnd_) {
            Log.Add("... " + std::to_string(tailStart - LoggedEnd_) +
                    " bytes of the application's output left out; all of it is in " + Path_);
        }
        if (!tail.empty()) {
            Log.Add(OutputLines(tail));
        }
    }

    TProcess& Process_;
    std::string Path_;
    std::string Held_;            // read, not yet logged
    std::size_t Logged_ = 0;      // bytes of output logged so far
    std::int64_t LoggedEnd_ = 0;  // file position after the last logged byte
    bool Skipping_ = false;
};

}  // namespace

TLauncher::TLauncher(TDescriptor& ADescriptor)
    : TWorker([this] { Launch(); }), Descriptor(ADescriptor) {}

TLauncher::~TLauncher() {
    Thread->Terminate();
    Wake_.Set();
    // A running watch uses the members below (and the thread itself).
    Thread->TerminateAndWait();
}

void TLauncher::Start(bool AOptimistic) {
    Optimistic = AOptimistic;
    Thread->Start();
}

void TLauncher::Stop(bool AKill) {
    Kill = AKill;
    Thread->Terminate();
    Wake_.Set();
}

void TLauncher::Launch() {
    int result = 0;
    try {
        Run();
    } catch (const std::exception& error) {
        Log.Add(std::string("ERROR: Launching the process: ") + error.what());
        result = 1;
    } catch (...) {
        Log.Add("ERROR: Launching the process: unknown error");
        result = 1;
    }
    PostToMain([this, result] { NotifyDone(result); });
}

void TLauncher::NotifyDone(int AResult) {
    RaiseDone(OnDone, *this, AResult);
}

void TLauncher::Run() {
    // The descriptor comes from outside: nothing may be written or started
    // beyond the destination, nor under a name that is no file name.
    if (!IsSafeLaunchPath(Descriptor.LaunchPath)) {
        throw std::runtime_error("Refused launch path \"" + Descriptor.LaunchPath +
                                 "\": it reaches outside the destination directory.");
    }
    if (!IsUsableAppName(Descriptor.App)) {
        throw std::runtime_error("Refused application name \"" + Descriptor.App +
                                 "\": it cannot name a file in the destination directory.");
    }
    std::string program = ResolveProgramPath(Descriptor.Destination, Descriptor.LaunchPath);

    std::string script = RepeatScriptName(Descriptor.Destination, Descriptor.App);
    WriteRepeatScript(script, RepeatScriptText(program, Descriptor.LaunchArgs));
    Log.Add("Created: " + script);

    std::vector<std::string> parameters = Descriptor.LaunchArgs;
    parameters.insert(parameters.end(), LauncherArguments.begin(), LauncherArguments.end());
    std::string line = "$ " + program + "\r\n";
    for (const auto& parameter : parameters) {
        line += parameter + "\r\n";
    }
    Log.Add(line);

    Process = std::make_unique<TProcess>();
    std::string output = OutputFilePath(Descriptor.Destination, Descriptor.App);
    Process->Start({program, parameters, Descriptor.Destination, output});
    Watch(output);
    Process.reset();
}

void TLauncher::Watch(const std::string& OutputPath) {
    OutputLog output(*Process, OutputPath);

    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
    for (;;) {
        Clock::time_point now = Clock::now();
        if (!Optimistic && now >= deadline) {
            break;
        }
        if (Kill || Thread->IsTerminated()) {
            break;
        }
        output.Pass();
        if (!Process->IsRunning()) {
            break;
        }
        auto wait = kWatchPass;
        if (!Optimistic) {
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        }
        Process->WaitForActivity(Wake_, wait);
    }
    // What an application printed just before it ended is often the one line
    // that explains why.
    output.Finish();

    if (Kill && Process->IsRunning()) {
        Process->Terminate(1);
        // "forecefuly" is not a typo to fix: servers and log readers match
        // this exact text.
        throw std::runtime_error("The process is terminated forecefuly. Hash mismatch detected?");
    }
    if (Clock::now() > deadline && !Process->IsRunning() && Process->ExitCode() > 0) {
        std::string code = std::to_string(Process->ExitCode());
        // The code twice ("code: N, status: N") is deliberate: servers and
        // log readers match this exact text.
        throw std::runtime_error("The process is self terminated with code: " + code +
                                 ", status: " + code);
    }
}

}  // namespace qeva
