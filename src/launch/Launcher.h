#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Worker.h"
#include "descriptor/Descriptor.h"
#include "launch/Process.h"

namespace qeva {

// Starts the application the descriptor names, writes the script that
// repeats the launch, watches the application for a second (in optimistic
// mode until stopped) and kills it when the run fails.
//
// The application's standard output and error go to "<App>.log" in the
// destination, which the watch logs as it grows (at most 1 MiB of it).
//
// Log lines: "Created: " + the script's name; "$ " + the program and the
// parameters, each followed by CR LF; the application's output as it
// arrives; "... N bytes of the application's output left out; all of it is
// in " + the output file, when there was more than the log takes; on failure
// "ERROR: Launching the process: " + the reason.
class TLauncher : private TWorker {
  public:
    using TDoneEvent = std::function<void(TLauncher& Sender, int AResult)>;

    // The descriptor is only read, and only once the worker runs.
    explicit TLauncher(TDescriptor& ADescriptor);
    ~TLauncher();
    TLauncher(const TLauncher&) = delete;
    TLauncher& operator=(const TLauncher&) = delete;

    // Main thread, at most once: true when the application starts before its
    // files were verified, so the watch lasts until Stop.
    void Start(bool AOptimistic);
    // Main thread; returns at once. Ends the watch; with AKill a running
    // application is terminated and the run reported as failed. Before
    // Start it means nothing is ever started; with AKill before the
    // application was started, it never is, and the run ends as a kill does.
    void Stop(bool AKill);
    // Main thread; returns at once. Ends an optimistic watch once every file
    // is verified: unlike Stop it never keeps the application from starting,
    // however early it comes, and the result is reported as the watch's end.
    void EndWatch();

    // The work method's forwarder (main thread).
    void NotifyDone(int AResult);

    // 0: started, and the watch ended without error; 1: failed, logged.
    TDoneEvent OnDone;
    // The application has started (before its watch ends); main thread.
    std::function<void(TLauncher& Sender)> OnStarted;
    using TWorker::OnEnded;
    // The launcher's own command-line arguments 2 and later (after the
    // location), passed on to the application after the descriptor's
    // arguments. Set by the creator before Start.
    std::vector<std::string> LauncherArguments;
    // Worker thread, for tests: runs right before the start is decided, so
    // that a test can ask for a kill in the gap before the process exists.
    std::function<void()> BeforeProcessStart;

  private:
    // Whether the application may still be started. The start and a kill
    // each claim the idle state with one atomic exchange, so that a kill asked
    // for before the start keeps the application from starting at all.
    enum class TStartState { ssIdle, ssStarting, ssKilledBeforeStart };

    // The work method (worker thread).
    void Launch();
    void Run();
    void Watch(const std::string& OutputPath);

    TWakeSignal Wake_;
    TDescriptor& Descriptor;
    std::atomic<bool> Optimistic{false};
    std::atomic<bool> Kill{false};
    std::atomic<bool> WatchEnds{false};
    std::atomic<TStartState> StartState_{TStartState::ssIdle};
    // Kept when the watch ended in an error; freeing it leaves the
    // application running either way.
    std::unique_ptr<TProcess> Process;
};

}  // namespace qeva
