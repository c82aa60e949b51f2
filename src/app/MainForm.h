#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/LockFile.h"
#include "app/MainView.h"
#include "core/AsyncCallQueue.h"
#include "core/Logger.h"
#include "descriptor/Descriptor.h"
#include "files/Downloader.h"
#include "files/Package.h"
#include "launch/Launcher.h"

namespace qeva {

enum TRunState { rsVerifying = 0, rsDownloading = 1, rsDone = 2, rsAborted = 3 };

// The conductor of one launch run: owns the workers, reacts to their events
// on the main thread and tells its view what to show.
class TMainForm {
  public:
    // FormCreate runs here: nothing is started yet. ALauncherArguments: the
    // program's arguments after the location, which the launch passes on.
    explicit TMainForm(IMainView& AView, std::vector<std::string> ALauncherArguments = {});
    // FormDestroy.
    ~TMainForm();
    TMainForm(const TMainForm&) = delete;
    TMainForm& operator=(const TMainForm&) = delete;

    void StartRun(const std::string& Location);

    // The window's own events, as the view reports them.
    void FormCloseQuery();
    void CancelButtonClick();
    void ExpanderArrowClick();
    void ShutdownTimerTimer();
    // The view (re)created its system window: the taskbar state is applied again.
    void HandleCreated();

    // Handlers of the workers' events and of the log.
    void LogAdded(TLog& Sender, const std::string& Line);
    void PackageDone(TPackage& Sender, int AResult);
    void DescriptorDone(TDescriptor& Sender, int AResult);
    void DownloaderProgress(TDownloader& Sender, TProgressKind Kind, std::int64_t Size);
    void LauncherDone(TLauncher& Sender, int AResult);
    void LauncherStarted(TLauncher& Sender);
    void ApplicationException(const std::exception& E);

    TRunState State() const { return State_; }
    bool Closed() const { return Closed_; }
    TDescriptor& GetDescriptor() { return *Descriptor; }
    TLauncher& GetLauncher() { return *Launcher; }

  private:
    void FormCreate();
    void FormDestroy();
    // The bodies of DescriptorDone and DownloaderProgress.
    void DescriptorLoaded(int AResult);
    void CountProgress(TProgressKind Kind, std::int64_t Size);
    void Fail();
    // A file could not be brought, or the switch failed: falls back to the
    // last verified version where one qualifies, fails otherwise.
    void FailUpdate(const std::string& Reason);
    bool CanFallBack() const;
    void FallBack(const std::string& Reason);
    void FallbackLoaded(int AResult);
    // Ends a run the user cancelled: the workers stop, nothing is killed.
    void EndCancelled();
    void MakeLauncher();
    void TakeReport(TDownloader& Sender, const TReportProgressData& Data);
    // Whether the downloader works for the version the run now brings.
    bool IsCurrent(const TDownloader& Sender) const;
    // Completes or undoes a switch that an earlier run was killed in.
    bool RecoverSwitch();
    // Puts the staged files in place; false when the run failed or fell back.
    bool SwitchIn();
    // Creates and starts the downloaders of the current descriptor.
    void StartDownloaders();
    void StartLauncher(bool AOptimistic);
    // Keeps the verified document for a later offline start.
    void KeepDescriptor();
    // A started worker said its last word.
    void WorkerEnded();
    // Writes the error entry of a failed or cancelled run once no started
    // worker can add a line to it any more.
    void SaveErrorLogWhenSettled();
    // Runs a worker event's handler: an error that escapes it is logged as
    // "Unhandled Exception: " and then fails the run, which would otherwise
    // wait for an event that never comes.
    void FailOnEscape(const std::function<void()>& Handler);
    // AllowFallback: the window stays to start the last verified version.
    void Cancel(bool AllowFallback);
    void Close();
    void SaveLog(bool IsError);
    void UpdateTaskbarProgress();
    void ShowProgress();

    IMainView& View_;  // not owned
    std::unique_ptr<TDescriptor> Descriptor;
    // The update's descriptor once the run fell back to the last verified
    // version (its downloaders may still be ending), and the fallback's own
    // while it loads.
    std::unique_ptr<TDescriptor> Superseded_;
    std::unique_ptr<TDescriptor> Fallback_;
    std::unique_ptr<TLauncher> SupersededLauncher_;
    std::unique_ptr<TPackage> Package;
    std::vector<std::unique_ptr<TDownloader>> Downloaders;
    std::unique_ptr<TLauncher> Launcher;
    std::unique_ptr<TLockFile> LockFile;
    TRunState State_ = rsVerifying;
    std::int64_t ProcessedBytes_ = 0;
    // Files reported by the downloaders, and those of them an offline run
    // found missing or wrong.
    int ReportedFiles_ = 0;
    int MissingFiles_ = 0;
    // Every file is verified: the button reads "Hide".
    bool Finished_ = false;
    bool LauncherStarted_ = false;
    // The application runs under the launcher's watch (or did).
    bool ApplicationStarted_ = false;
    // The relative names of the files staged for the switch so far.
    std::vector<std::string> Staged_;
    // The members of the marked archives: files of the version too.
    std::vector<std::string> Unpacked_;
    // The files put together from chunks so far: their sizes, the bytes
    // copied from the disk and the bytes fetched.
    struct TChunkTotals {
        int Files = 0;
        std::uint64_t Size = 0;
        std::uint64_t Reused = 0;
        std::uint64_t Fetched = 0;
    } ByChunks_;
    bool FallingBack_ = false;
    // The destination a switch was made in, whose leftovers go at the end.
    std::string SwitchedIn_;
    bool FallbackAfterCancel_ = false;
    // What made the update fail, for the fallback's line.
    std::string FailureReason_;
    // Workers started whose end has not been reported yet.
    int RunningWorkers_ = 0;
    // The run failed or was cancelled, and its error entry is still to come.
    bool ErrorLogPending_ = false;

    // What the bar shows, kept for the taskbar.
    bool Marquee_ = false;
    std::int32_t BarMaximum_ = 100;
    std::int32_t BarPosition_ = 0;
    bool Folded_ = false;
    bool Closed_ = false;
    PostGuard Guard_;
    std::vector<std::string> LauncherArguments_;
};

// The bar holds 32-bit values: totals of 2 GiB and more are scaled down by a
// power of two so that position and maximum keep their proportion.
int BarShiftFor(std::int64_t Total);

}  // namespace qeva
