#include "launch/Launcher.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/Logger.h"
#include "core/MainThread.h"
#include "launch/CommandText.h"
#include "launch/OutputLog.h"
#include "launch/ProgramPath.h"
#include "util/OwnFiles.h"

namespace qeva {

namespace {

using Clock = std::chrono::steady_clock;

// How long the watch sleeps at most before it looks at the flags and the
// output file again.
constexpr std::chrono::milliseconds kWatchPass{20};

// "forecefuly" is not a typo to fix: servers and log readers match this
// exact text.
constexpr const char* kKilledMessage =
    "The process is terminated forecefuly. Hash mismatch detected?";

}  // namespace

TLauncher::TLauncher(TDescriptor& ADescriptor)
    : TWorker([this] { Launch(); }), Descriptor(ADescriptor) {}

TLauncher::~TLauncher() {
    Thread_->Terminate();
    Wake_.Set();
    // A running watch uses the members below (and the thread itself).
    Thread_->TerminateAndWait();
}

void TLauncher::Start(bool AOptimistic) {
    Optimistic = AOptimistic;
    Thread_->Start();
}

void TLauncher::Stop(bool AKill) {
    Kill = AKill;
    if (AKill) {
        // Fails once the worker has decided to start: the watch then ends
        // the started application at its first pass.
        TStartState idle = TStartState::ssIdle;
        StartState_.compare_exchange_strong(idle, TStartState::ssKilledBeforeStart);
    }
    Thread_->Terminate();
    Wake_.Set();
}

void TLauncher::EndWatch() {
    WatchEnds = true;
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
    // Said as such, not as a path refused: a descriptor without a "launch"
    // element may well list no files either.
    if (Descriptor.LaunchPath.empty()) {
        throw std::runtime_error("The descriptor names no program to start.");
    }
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

    if (BeforeProcessStart) {
        BeforeProcessStart();
    }
    TStartState idle = TStartState::ssIdle;
    if (!StartState_.compare_exchange_strong(idle, TStartState::ssStarting)) {
        throw std::runtime_error(kKilledMessage);
    }
    Process = std::make_unique<TProcess>();
    std::string output = OutputFilePath(Descriptor.Destination, Descriptor.App);
    Process->Start({program, parameters, Descriptor.Destination, output});
    PostToMain([this] {
        CheckMainThread();
        if (OnStarted) {
            OnStarted(*this);
        }
    });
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
        if (Kill || WatchEnds || Thread_->IsTerminated()) {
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
        throw std::runtime_error(kKilledMessage);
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
