#include "app/MainForm.h"

#include "core/Logger.h"
#include "core/MainThread.h"
#include "files/ChunkedFetch.h"
#include "files/LocalChunks.h"
#include "files/UpdateSwitch.h"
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
    MakeLauncher();
}

void TMainForm::MakeLauncher() {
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
    SupersededLauncher_.reset();
    Package.reset();
    Fallback_.reset();
    Descriptor.reset();
    Superseded_.reset();
    // What the workers said last may still be on its way to this thread: it
    // belongs to the run's entry (and to the terminal) all the same.
    Log.TakeQueuedLines();
    if (State_ == rsDone) {
        SaveLog(false);
    } else if (ErrorLogPending_) {
        ErrorLogPending_ = false;
        SaveLog(true);
    }
    // Under the lock still: no other run may switch meanwhile.
    if (!SwitchedIn_.empty()) {
        UpdateSwitch(SwitchedIn_).RemoveLeftovers();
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

void TMainForm::DescriptorDone(TDescriptor& Sender, int AResult) {
    CheckMainThread();
    if (&Sender == Fallback_.get()) {
        FailOnEscape([&] { FallbackLoaded(AResult); });
        return;
    }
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
    // The lock comes before the optimistic start: the files must be this
    // run's alone (and a switch an earlier run was killed in settled)
    // before the application runs from them.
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
    if (!RecoverSwitch()) {
        return;
    }
    if (Descriptor->Optimistic) {
        StartLauncher(true);
    }
    StartDownloaders();
}

bool TMainForm::RecoverSwitch() {
    UpdateSwitch update(Descriptor->Destination);
    if (!update.Pending()) {
        return true;
    }
    // The sizes were measured before the switch was settled.
    Descriptor->Optimistic = false;
    try {
        Log.Add(update.Recover(Descriptor->RecordDir));
    } catch (const std::exception& E) {
        Log.Add(std::string("FATAL: The update that an earlier run began putting in place can be "
                            "neither completed nor undone: ") +
                E.what());
        Fail();
        return false;
    }
    return true;
}

void TMainForm::StartDownloaders() {
    const auto directories = std::make_shared<DirectoriesInside>(Descriptor->Destination);
    const auto transfers = std::make_shared<HttpPool>();
    const auto chunks = LocalChunksFor(*Descriptor);
    for (int index = 1; index <= kDownloaderCount; ++index) {
        auto downloader = std::make_unique<TDownloader>(*Descriptor, *Package, index);
        downloader->Directories = directories;
        downloader->Transfers = transfers;
        downloader->Chunks = chunks;
        downloader->OnProgress = [this](TDownloader& Sender, TProgressKind Kind,
                                        std::int64_t Size) {
            DownloaderProgress(Sender, Kind, Size);
        };
        downloader->OnReport = [this](TDownloader& Sender, const TReportProgressData& Data) {
            TakeReport(Sender, Data);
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

bool TMainForm::IsCurrent(const TDownloader& Sender) const {
    // While the last verified version loads, every downloader at work is
    // one of the update given up; once it has loaded, only its own count.
    return &Sender.Descriptor == Descriptor.get() && (!FallingBack_ || Superseded_);
}

void TMainForm::TakeReport(TDownloader& Sender, const TReportProgressData& Data) {
    if (!IsCurrent(Sender) || State_ == rsDone || State_ == rsAborted) {
        return;
    }
    Staged_.insert(Staged_.end(), Data.Staged.begin(), Data.Staged.end());
    Unpacked_.insert(Unpacked_.end(), Data.Unpacked.begin(), Data.Unpacked.end());
    if (Data.ByChunks) {
        ++ByChunks_.Files;
        ByChunks_.Size += static_cast<std::uint64_t>(Data.Size);
        ByChunks_.Reused += Data.Reused;
        ByChunks_.Fetched += Data.Fetched;
    }
    if (Data.Kind == TProgressKind::pkFailed) {
        FailureReason_ = Data.Reason;
    }
}

void TMainForm::DownloaderProgress(TDownloader& Sender, TProgressKind Kind, std::int64_t Size) {
    CheckMainThread();
    // The downloaders of an update given up for the last verified version
    // may still be ending.
    if (!IsCurrent(Sender)) {
        return;
    }
    FailOnEscape([&] { CountProgress(Kind, Size); });
}

void TMainForm::CountProgress(TProgressKind Kind, std::int64_t Size) {
    if (State_ == rsDone || State_ == rsAborted) {
        return;
    }
    if (Kind == TProgressKind::pkFailed) {
        FailUpdate(FailureReason_);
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
    // Every file must have said its word, an empty one too: the switch
    // puts all staged files in place at once, and a file staged after it
    // would be missing from the new version.
    const bool complete = ReportedFiles_ >= Descriptor->FileCount();
    if (complete && MissingFiles_ > 0) {
        Log.Add("FATAL: " + std::to_string(MissingFiles_) + " of " +
                std::to_string(Descriptor->FileCount()) +
                " files are missing or damaged; a connection to the server is needed to "
                "bring them.");
        Fail();
        return;
    }
    if (complete) {
        if (!SwitchIn()) {
            return;
        }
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

bool TMainForm::SwitchIn() {
    // An offline run stages nothing: what an earlier run staged waits for
    // the next online one.
    if (Descriptor->Offline) {
        return true;
    }
    // Every installed file is verified now, or about to be replaced.
    DeleteFileByName(UpdateDirEntry(Descriptor->Destination, VerifyFirstMarkName()));
    UpdateSwitch update(Descriptor->Destination);
    std::vector<std::string> listed = VersionNames(*Descriptor, std::move(Unpacked_));
    if (Staged_.empty() && !update.ListChanged(listed)) {
        update.DiscardStaged();
        return true;
    }
    const std::size_t dropped = update.Dropped(listed).size();
    try {
        update.Apply(
            {Staged_, std::move(listed), Descriptor->RecordDir, Descriptor->TakeRecordsToKeep()});
    } catch (const ESwitchFailed& E) {
        FailUpdate(std::string("the switch failed: ") + E.what());
        return false;
    }
    SwitchedIn_ = Descriptor->Destination;
    if (ByChunks_.Files > 0) {
        Log.Add("Files put together from chunks: " + std::to_string(ByChunks_.Files) + ", " +
                ReuseSummary(ByChunks_.Reused, ByChunks_.Fetched, ByChunks_.Size) + ".");
    }
    if (!Staged_.empty() || dropped > 0) {
        Log.Add("The verified files are in place: " + std::to_string(Staged_.size()) +
                " new or replaced, " + std::to_string(dropped) + " removed.");
    }
    return true;
}

bool TMainForm::CanFallBack() const {
    // Only an update from a server has a kept version to fall back to, and
    // only before the application runs.
    return !FallingBack_ && State_ != rsDone && State_ != rsAborted && !Descriptor->Offline &&
           !Descriptor->Optimistic && !ApplicationStarted_ && !LauncherStarted_ &&
           GetUrlType(Descriptor->Source) == utUrl &&
           // Whether it qualifies is for the fallback's load to find out; a
           // run without one ends at once, as it always did.
           IsPlainFile(OfflineRecordPath(Descriptor->RecordDir, Descriptor->Source));
}

void TMainForm::FailUpdate(const std::string& Reason) {
    if (CanFallBack()) {
        FallBack(Reason);
    } else {
        Fail();
    }
}

void TMainForm::FallBack(const std::string& Reason) {
    FallingBack_ = true;
    for (auto& downloader : Downloaders) {
        downloader->Terminate();
    }
    Fallback_ = std::make_unique<TDescriptor>();
    Fallback_->Source = Descriptor->Source;
    Fallback_->RecordDir = Descriptor->RecordDir;
    Fallback_->Clock = Descriptor->Clock;
    Fallback_->TrustedKeys = Descriptor->TrustedKeys;
    Fallback_->MaxDocumentSize = Descriptor->MaxDocumentSize;
    Fallback_->FallbackReason = Reason.empty() ? "a file could not be brought" : Reason;
    Fallback_->OnDone = [this](TDescriptor& Sender, int Result) { DescriptorDone(Sender, Result); };
    // The last verified version is checked from the start.
    State_ = rsVerifying;
    ProcessedBytes_ = 0;
    ReportedFiles_ = 0;
    MissingFiles_ = 0;
    Staged_.clear();
    Unpacked_.clear();
    ByChunks_ = {};
    View_.SetProgressLabel("Verifying...");
    Marquee_ = true;
    View_.SetBarMarquee(true);
    Fallback_->Start();
}

void TMainForm::FallbackLoaded(int AResult) {
    if (State_ == rsDone || State_ == rsAborted) {
        return;
    }
    if (AResult != 0) {
        // No kept version qualifies: the run ends as it would have.
        if (FallbackAfterCancel_) {
            EndCancelled();
            Close();
        } else {
            Fail();
        }
        return;
    }
    Superseded_ = std::move(Descriptor);
    Descriptor = std::move(Fallback_);
    SupersededLauncher_ = std::move(Launcher);
    MakeLauncher();
    StartDownloaders();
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

void TMainForm::Cancel(bool AllowFallback) {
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
    if (AllowFallback && !Downloaders.empty() && CanFallBack()) {
        FallbackAfterCancel_ = true;
        FallBack("Cancelled by the User.");
        return;
    }
    EndCancelled();
}

void TMainForm::EndCancelled() {
    State_ = rsAborted;
    for (auto& downloader : Downloaders) {
        downloader->Terminate();
    }
    Launcher->Stop(false);
    ErrorLogPending_ = true;
    SaveErrorLogWhenSettled();
}

void TMainForm::CancelButtonClick() {
    const bool wasFallingBack = FallingBack_;
    Cancel(true);
    // A cancelled update stays open to start the last verified version; a
    // second press ends that too.
    if (!FallingBack_ || wasFallingBack || State_ == rsAborted || State_ == rsDone) {
        Close();
    }
}

void TMainForm::FormCloseQuery() {
    Cancel(false);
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
