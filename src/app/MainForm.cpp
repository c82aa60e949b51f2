#include "app/MainForm.h"

#include "core/Logger.h"
#include "core/MainThread.h"
#include "util/FileIo.h"
#include "util/HttpPool.h"
#include "util/Locations.h"
#include "util/OwnFiles.h"
#include "util/Paths.h"
#include "util/Platform.h"
#include "util/UrlType.h"

namespace qeva {

namespace {

constexpr int kDownloaderCount = 10;
constexpr int kShutdownIntervalMs = 1000;

std::int32_t Scaled(std::int64_t Value, int Shift) {
    return static_cast<std::int32_t>(Value >> Shift);
}

}  // namespace

int BarShiftFor(std::int64_t Total) {
    int shift = 0;
    while ((Total >> shift) > INT32_MAX) {
        ++shift;
    }
    return shift;
}

TMainForm::TMainForm(IMainView& AView, std::vector<std::string> ALauncherArguments)
    : View_(AView), LauncherArguments_(std::move(ALauncherArguments)) {
    FormCreate();
}

TMainForm::~TMainForm() {
    FormDestroy();
}

void TMainForm::FormCreate() {
    MainQueue().SetExceptionHandler([this](const std::exception& E) { ApplicationException(E); });
    Log.OnAdd = [this](TLog& Sender, const std::string& Line) { LogAdded(Sender, Line); };
    Log.Add("Qeva Launcher v" + GetLauncherVersion() + " for " + GetPlatform() + ", running from " +
            platform::OwnExecutablePath());
    Marquee_ = true;
    View_.SetBarMarquee(true);
    State_ = rsVerifying;
    ExpanderArrowClick();
    Descriptor = std::make_unique<TDescriptor>();
    Descriptor->OnDone = [this](TDescriptor& Sender, int Result) {
        DescriptorDone(Sender, Result);
    };
    Package = std::make_unique<TPackage>(*Descriptor);
    Package->OnDone = [this](TPackage& Sender, int Result) { PackageDone(Sender, Result); };
    Launcher = std::make_unique<TLauncher>(*Descriptor);
    Launcher->LauncherArguments = LauncherArguments_;
    Launcher->OnDone = [this](TLauncher& Sender, int Result) { LauncherDone(Sender, Result); };
    Launcher->OnStarted = [this](TLauncher& Sender) { LauncherStarted(Sender); };
    Launcher->OnEnded = [this] { WorkerEnded(); };
}

void TMainForm::FormDestroy() {
    // No worker may outlive an object it reads: downloaders and the launcher
    // read the descriptor and the package.
    Downloaders.clear();
    Launcher.reset();
    Package.reset();
    Descriptor.reset();
    // What the workers said last may still be on its way to this thread: it
    // belongs to the run's entry (and to the terminal) all the same.
    Log.TakeQueuedLines();
    if (State_ == rsDone) {
        SaveLog(false);
    } else if (ErrorLogPending_) {
        ErrorLogPending_ = false;
        SaveLog(true);
    }
    if (LockFile) {
        LockFile->Release();
        LockFile.reset();
    }
    Log.OnAdd = nullptr;
    MainQueue().SetExceptionHandler(nullptr);
}

void TMainForm::StartRun(const std::string& Location) {
    Package->Source = Location;
    Descriptor->Source = Location;
    if (GetUrlType(Location) == utPackage) {
        Package->Start();
    } else {
        Descriptor->Start();
    }
}

void TMainForm::PackageDone(TPackage&, int AResult) {
    CheckMainThread();
    FailOnEscape([&] {
        // A run that ended (a cancel may come first) starts nothing more
        // and fails no more.
        if (State_ == rsDone || State_ == rsAborted) {
            return;
        }
        if (AResult == 0) {
            Descriptor->Start();
        } else if (AResult == 1) {
            Fail();
        }
    });
}

void TMainForm::DescriptorDone(TDescriptor&, int AResult) {
    CheckMainThread();
    FailOnEscape([&] { DescriptorLoaded(AResult); });
}

void TMainForm::DescriptorLoaded(int AResult) {
    if (State_ == rsDone || State_ == rsAborted) {
        return;
    }
    if (AResult == 1) {
        Fail();
        return;
    }
    if (AResult != 0) {
        return;
    }
    if (Descriptor->Optimistic) {
        StartLauncher(true);
    }
    EnsureDirectory(Descriptor->Destination);
    const std::string lockPath = WithTrailingSeparator(Descriptor->Destination) + LockFileName();
    try {
        LockFile = TLockFile::Open(lockPath);
    } catch (const std::exception&) {
        Log.Add("FATAL: Unable to create a lock file: \"" + lockPath +
                "\". Another instance of Qeva Launcher is running?");
        Fail();
        return;
    }
    const auto directories = std::make_shared<DirectoriesInside>(Descriptor->Destination);
    const auto transfers = std::make_shared<HttpPool>();
    for (int index = 1; index <= kDownloaderCount; ++index) {
        auto downloader = std::make_unique<TDownloader>(*Descriptor, *Package, index);
        downloader->Directories = directories;
        downloader->Transfers = transfers;
        downloader->OnProgress = [this](TDownloader& Sender, TProgressKind Kind,
                                        std::int64_t Size) {
            DownloaderProgress(Sender, Kind, Size);
        };
        downloader->OnEnded = [this] { WorkerEnded(); };
        ++RunningWorkers_;
        downloader->Start();
        Downloaders.push_back(std::move(downloader));
    }
    // No file sends an event: the run goes on at once, as one whose files
    // are all present.
    if (Descriptor->FileCount() == 0) {
        CountProgress(TProgressKind::pkSkipped, 0);
    }
}

void TMainForm::DownloaderProgress(TDownloader&, TProgressKind Kind, std::int64_t Size) {
    CheckMainThread();
    FailOnEscape([&] { CountProgress(Kind, Size); });
}

void TMainForm::CountProgress(TProgressKind Kind, std::int64_t Size) {
    if (State_ == rsDone || State_ == rsAborted) {
        return;
    }
    if (Kind == TProgressKind::pkFailed) {
        Fail();
        return;
    }
    if (Kind == TProgressKind::pkFetched && State_ == rsVerifying) {
        State_ = rsDownloading;
        View_.SetProgressLabel(GetUrlType(Package->Source) == utPackage ? "Unpacking..."
                                                                        : "Downloading...");
    }
    if (Kind == TProgressKind::pkMissing) {
        ++ReportedFiles_;
        ++MissingFiles_;
    } else if (Kind == TProgressKind::pkSkipped || Kind == TProgressKind::pkFetched) {
        ++ReportedFiles_;
        ProcessedBytes_ += Size;
        ShowProgress();
        View_.SetTaskbarState(tsNormal);
        View_.SetTaskbarValue(BarPosition_, BarMaximum_);
    } else {
        return;
    }
    // Completion is decided by the full 64-bit byte sums, not by the bar; an
    // offline run counts its files, since a missing one adds no bytes.
    const bool complete = Descriptor->Offline ? ReportedFiles_ >= Descriptor->FileCount()
                                              : ProcessedBytes_ == Descriptor->TotalSize;
    if (complete && MissingFiles_ > 0) {
        Log.Add("FATAL: " + std::to_string(MissingFiles_) + " of " +
                std::to_string(Descriptor->FileCount()) +
                " files are missing or damaged; a connection to the server is needed to "
                "bring them.");
        Fail();
        return;
    }
    if (complete) {
        Finished_ = true;
        View_.SetProgressLabel("Finished.");
        View_.SetButtonCaption("Hide");
        View_.SetTaskbarState(tsNone);
        if (Descriptor->Optimistic) {
            // The application may not even have started yet: the end of the
            // watch must not keep it from starting.
            Launcher->EndWatch();
        } else {
            StartLauncher(false);
        }
        KeepDescriptor();
    }
}

void TMainForm::KeepDescriptor() {
    try {
        Descriptor->KeepForOffline();
    } catch (const std::exception& E) {
        // The run itself is sound: only a later offline start (or release
        // check) goes without this document.
        Log.Add(std::string("WARNING: The descriptor could not be kept for an offline start: ") +
                E.what());
    }
}

void TMainForm::StartLauncher(bool AOptimistic) {
    if (!LauncherStarted_) {
        LauncherStarted_ = true;
        ++RunningWorkers_;
    }
    Launcher->Start(AOptimistic);
}

void TMainForm::ShowProgress() {
    int shift = BarShiftFor(Descriptor->TotalSize);
    Marquee_ = false;
    View_.SetBarMarquee(false);
    BarMaximum_ = Scaled(Descriptor->TotalSize, shift);
    BarPosition_ = Scaled(ProcessedBytes_, shift);
    if (BarMaximum_ == 0) {
        // Nothing to count is all counted: a full bar, not an empty one.
        BarMaximum_ = BarPosition_ = 1;
    }
    View_.SetBarRange(BarMaximum_);
    View_.SetBarPosition(BarPosition_);
}

void TMainForm::Fail() {
    State_ = rsAborted;
    View_.SetProgressLabel("Failed.");
    View_.SetButtonCaption("Close");
    Marquee_ = false;
    View_.SetBarMarquee(false);
    BarPosition_ = 0;
    View_.SetBarPosition(0);
    for (auto& downloader : Downloaders) {
        downloader->Terminate();
    }
    if (Folded_) {
        ExpanderArrowClick();
    }
    View_.SetTaskbarState(tsError);
    Launcher->Stop(true);
    if (LockFile) {
        LockFile->Release();
        LockFile.reset();
    }
    // The kill's line and the other workers' last lines are still to come.
    ErrorLogPending_ = true;
    SaveErrorLogWhenSettled();
}

void TMainForm::WorkerEnded() {
    CheckMainThread();
    --RunningWorkers_;
    SaveErrorLogWhenSettled();
}

void TMainForm::SaveErrorLogWhenSettled() {
    if (!ErrorLogPending_ || RunningWorkers_ > 0) {
        return;
    }
    ErrorLogPending_ = false;
    SaveLog(true);
    // A terminal has shown every line as it came and has no "Close" button:
    // it ends with the run.
    if (State_ == rsAborted && !View_.HasCloseButton()) {
        Close();
    }
}

void TMainForm::LauncherDone(TLauncher&, int AResult) {
    FailOnEscape([&] {
        // A run that failed or ended stays so, whatever the launcher says
        // after that.
        if (State_ == rsDone || State_ == rsAborted) {
            return;
        }
        if (AResult == 0) {
            Log.Add("Done.");
            State_ = rsDone;
            View_.StartShutdownTimer(kShutdownIntervalMs);
        } else if (AResult == 1) {
            Fail();
        }
    });
}

void TMainForm::LauncherStarted(TLauncher&) {
    ApplicationStarted_ = true;
}

void TMainForm::FailOnEscape(const std::function<void()>& Handler) {
    try {
        Handler();
    } catch (const std::exception& E) {
        ApplicationException(E);
        if (State_ != rsDone && State_ != rsAborted) {
            Fail();
        }
    }
}

void TMainForm::ShutdownTimerTimer() {
    Close();
}

void TMainForm::Cancel() {
    if (State_ == rsDone || State_ == rsAborted) {
        return;
    }
    if (Finished_ && ApplicationStarted_) {
        // Every file is verified and the application runs: closing the
        // window ("Hide") only stops watching it, as the watch's own end does.
        Log.Add("Done.");
        State_ = rsDone;
        Launcher->Stop(false);
        return;
    }
    Log.Add("Cancelled by the User.");
    State_ = rsAborted;
    for (auto& downloader : Downloaders) {
        downloader->Terminate();
    }
    Launcher->Stop(false);
    ErrorLogPending_ = true;
    SaveErrorLogWhenSettled();
}

void TMainForm::CancelButtonClick() {
    Cancel();
    Close();
}

void TMainForm::FormCloseQuery() {
    Cancel();
}

void TMainForm::Close() {
    if (Closed_) {
        return;
    }
    // Before the query: what the query does may end the run, and a run that
    // ends in a terminal closes it.
    Closed_ = true;
    FormCloseQuery();
    View_.CloseWindow();
}

void TMainForm::SaveLog(bool IsError) {
    View_.WriteEventLog(Log.TakeText(), IsError);
}

void TMainForm::LogAdded(TLog&, const std::string& Line) {
    CheckMainThread();
    // Also after a failure: the kill's line and the workers' last words
    // explain it.
    View_.AppendLog(Line);
}

void TMainForm::ApplicationException(const std::exception& E) {
    Log.Add(std::string("Unhandled Exception: ") + E.what());
}

void TMainForm::ExpanderArrowClick() {
    Folded_ = !Folded_;
    View_.SetFolded(Folded_);
}

void TMainForm::HandleCreated() {
    MainQueue().Post(Guard_.Token(), [this] { UpdateTaskbarProgress(); });
}

void TMainForm::UpdateTaskbarProgress() {
    if (Marquee_) {
        View_.SetTaskbarState(tsIndeterminate);
    } else if (State_ == rsAborted) {
        View_.SetTaskbarState(tsError);
    } else if (State_ == rsDone) {
        View_.SetTaskbarState(tsNone);
    } else {
        View_.SetTaskbarState(tsNormal);
        View_.SetTaskbarValue(BarPosition_, BarMaximum_);
    }
}

}  // namespace qeva
