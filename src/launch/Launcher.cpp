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

namespace qeva {

namespace {

using Clock = std::chrono::steady_clock;

// How long the watch sleeps at most before it looks at the flags again.
constexpr std::chrono::milliseconds kWatchPass{20};

std::vector<std::string>& ArgumentStore() {
    static std::vector<std::string> arguments;
    return arguments;
}

}  // namespace

void SetLauncherArguments(std::vector<std::string> Arguments) {
    ArgumentStore() = std::move(Arguments);
}

const std::vector<std::string>& LauncherArguments() {
    return ArgumentStore();
}

TLauncher::TLauncher(TDescriptor& ADescriptor)
    : Thread(std::make_unique<TUniversalThread>([this] { Launch(); })), Descriptor(ADescriptor) {}

TLauncher::~TLauncher() {
    Thread->Terminate();
    wake_.Set();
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
    wake_.Set();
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
    MainQueue().Post(guard_.Token(), [this, result] { NotifyDone(result); });
}

void TLauncher::NotifyDone(int AResult) {
    CheckMainThread();
    if (OnDone) {
        OnDone(*this, AResult);
    }
}

void TLauncher::Run() {
    std::string program = ResolveProgramPath(Descriptor.Destination, Descriptor.LaunchPath);

    std::string script = RepeatScriptName(Descriptor.Destination, Descriptor.App);
    WriteRepeatScript(script, RepeatScriptText(program, Descriptor.LaunchArgs));
    Log.Add("Created: " + script);

    std::vector<std::string> parameters = Descriptor.LaunchArgs;
    const auto& own = LauncherArguments();
    parameters.insert(parameters.end(), own.begin(), own.end());
    std::string line = "$ " + program + "\r\n";
    for (const auto& parameter : parameters) {
        line += parameter + "\r\n";
    }
    Log.Add(line);

    Process = std::make_unique<TProcess>();
    Process->Start({program, parameters, Descriptor.Destination});
    Watch();
    Process.reset();
}

void TLauncher::Watch() {
    auto logOutput = [this] {
        std::string chunk = Process->ReadOutput();
        if (!chunk.empty()) {
            Log.Add(OutputLines(chunk));
        }
    };

    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
    for (;;) {
        Clock::time_point now = Clock::now();
        if (!Optimistic && now >= deadline) {
            break;
        }
        if (Kill || Thread->IsTerminated()) {
            break;
        }
        logOutput();
        if (!Process->IsRunning()) {
            break;
        }
        auto wait = kWatchPass;
        if (!Optimistic) {
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        }
        Process->WaitForActivity(wake_, wait);
    }
    // What an application printed just before it ended is often the one line
    // that explains why.
    logOutput();

    if (Kill && Process->IsRunning()) {
        Process->Terminate(1);
        throw std::runtime_error("The process is terminated forecefuly. Hash mismatch detected?");
    }
    if (Clock::now() > deadline && !Process->IsRunning() && Process->ExitCode() > 0) {
        std::string code = std::to_string(Process->ExitCode());
        throw std::runtime_error("The process is self terminated with code: " + code +
                                 ", status: " + code);
    }
}

}  // namespace qeva
