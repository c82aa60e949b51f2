#include "app/MainForm.h"

#include "core/Logger.h"
#include "core/MainThread.h"
#include "files/SafeWrite.h"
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
}

void TMainForm::FormDestroy() {
    if (State_ == rsDone) {
        SaveLog(false);
    }
    // No worker may outlive an object it reads: downloaders and the launcher
    // read the descriptor and the package.
    Downloaders.clear();
    Launcher.reset();
    Package.reset();
    Descriptor.reset();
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
    if (AResult == 1) {
        Fail();
        return;
    }
    if (AResult != 0) {
        return;
    }
    if (Descriptor->Optimistic) {
        Launcher->Start(true);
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
    for (int index = 1; index <= kDownloaderCount; ++index) {
        auto downloader = std::make_unique<TDownloader>(*Descriptor, *Package, index);
        downloader->Directories = directories;
        downloader->OnProgress = [this](TDownloader& Sender, TProgressKind Kind,
                                        std::int64_t Size) {
            DownloaderProgress(Sender, Kind, Size);
        };
        downloader->Start();
        Downloaders.push_back(std::move(downloader));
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
    if (Kind != TProgressKind::pkSkipped && Kind != TProgressKind::pkFetched) {
        return;
    }
    ProcessedBytes_ += Size;
    ShowProgress();
    View_.SetTaskbarState(tsNormal);
    View_.SetTaskbarValue(BarPosition_, BarMaximum_);
    // Completion is decided by the full 64-bit byte sums, not by the bar.
    if (ProcessedBytes_ == Descriptor->TotalSize) {
        View_.SetProgressLabel("Finished.");
        View_.SetButtonCaption("Hide");
        View_.SetTaskbarState(tsNone);
        if (Descriptor->Optimistic) {
            Launcher->Stop(false);
        } else {
            Launcher->Start(false);
        }
    }
}

void TMainForm::ShowProgress() {
    int shift = BarShiftFor(Descriptor->TotalSize);
    Marquee_ = false;
    View_.SetBarMarquee(false);
    BarMaximum_ = Scaled(Descriptor->TotalSize, shift);
    BarPosition_ = Scaled(ProcessedBytes_, shift);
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
    SaveLog(true);
    if (Folded_) {
        ExpanderArrowClick();
    }
    View_.SetTaskbarState(tsError);
    Launcher->Stop(true);
    if (LockFile) {
        LockFile->Release();
        LockFile.reset();
    }
    if (!View_.HasCloseButton()) {
        Close();
    }
}

void TMainForm::LauncherDone(TLauncher&, int AResult) {
    FailOnEscape([&] {
        if (AResult == 0) {
            Log.Add("Done.");
            State_ = rsDone;
            View_.StartShutdownTimer(kShutdownIntervalMs);
        } else if (AResult == 1 && State_ != rsDone && State_ != rsAborted) {
            Fail();
        }
    });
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
    Log.Add("Cancelled by the User.");
    State_ = rsAborted;
    for (auto& downloader : Downloaders) {
        downloader->Terminate();
    }
    Launcher->Stop(false);
    SaveLog(true);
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
    FormCloseQuery();
    Closed_ = true;
    View_.CloseWindow();
}

void TMainForm::SaveLog(bool IsError) {
    View_.WriteEventLog(Log.TakeText(), IsError);
}

void TMainForm::LogAdded(TLog&, const std::string& Line) {
    CheckMainThread();
    if (State_ != rsAborted) {
        View_.AppendLog(Line);
    }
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
