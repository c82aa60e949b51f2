#include <windows.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "launch/CommandText.h"
#include "launch/Process.h"
#include "util/FileIo_win32.h"
#include "util/SystemError.h"
#include "util/UniqueHandle_win32.h"
#include "util/WideText.h"

namespace qeva {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens one of the launcher's own files in the destination for writing,
// creating it, and empties it. The reparse point itself is opened, never its
// target: a link planted under that name is deleted and a real file made in
// its place, since writing through it could change any file the user may
// write.
UniqueKernelHandle OpenOwnFile(const std::string& Path, DWORD Share) {
    std::wstring wide = FileSystemPath(Path);
    // The file is replaced whole; a read-only attribute must not stop that.
    ClearReadOnly(wide);
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueKernelHandle file(
            ::CreateFileW(wide.c_str(), GENERIC_WRITE, Share, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        BY_HANDLE_FILE_INFORMATION info{};
        if (!file.Valid() || !::GetFileInformationByHandle(file.Get(), &info)) {
            ThrowLastError("Cannot create \"" + Path + "\"");
        }
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            file.Reset();
            if (!::DeleteFileW(wide.c_str())) {
                ThrowLastError("Cannot replace the link \"" + Path + "\"");
            }
            continue;
        }
        if (!::SetEndOfFile(file.Get())) {
            ThrowLastError("Cannot create \"" + Path + "\"");
        }
        return file;
    }
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    ThrowLastError("Cannot create \"" + Path + "\"");
}

void MarkInheritable(const UniqueKernelHandle& Handle) {
    if (!::SetHandleInformation(Handle.Get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        ThrowLastError("Cannot pass a handle on");
    }
}

// The attribute list that names the only handles the child may inherit.
class HandleListAttribute {
  public:
    explicit HandleListAttribute(std::vector<HANDLE> Handles) : Handles_(std::move(Handles)) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        Storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(Storage_.data());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            ThrowLastError("Cannot prepare the start");
        }
        Initialized_ = true;
        if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         Handles_.data(), Handles_.size() * sizeof(HANDLE), nullptr,
                                         nullptr)) {
            ThrowLastError("Cannot prepare the start");
        }
    }
    ~HandleListAttribute() {
        if (Initialized_) {
            ::DeleteProcThreadAttributeList(Get());
        }
    }
    HandleListAttribute(const HandleListAttribute&) = delete;
    HandleListAttribute& operator=(const HandleListAttribute&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST Get() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(Storage_.data());
    }

  private:
    std::vector<HANDLE> Handles_;  // must outlive the list
    std::vector<char> Storage_;
    bool Initialized_ = false;
};

}  // namespace

struct TWakeSignal::Impl {
    UniqueKernelHandle event;
};

TWakeSignal::TWakeSignal() : Impl_(std::make_unique<Impl>()) {
    Impl_->event.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!Impl_->event.Valid()) {
        ThrowLastError("Cannot create an event");
    }
}
TWakeSignal::~TWakeSignal() = default;

void TWakeSignal::Set() {
    ::SetEvent(Impl_->event.Get());
}

struct TProcess::Impl {
    UniqueKernelHandle process;
    UniqueKernelHandle job;     // holds the application and what it starts; may be none
    UniqueKernelHandle output;  // the output file, read from the watch's own position
};

TProcess::TProcess() : Impl_(std::make_unique<Impl>()) {}
TProcess::~TProcess() = default;

void TProcess::Start(const TProcessStart& Settings) {
    UniqueKernelHandle output = OpenOwnFile(Settings.OutputPath, kShareAll);
    // A second open of the same file, so reading moves its own position,
    // not the one the application writes at.
    Impl_->output.Reset(::ReOpenFile(output.Get(), GENERIC_READ, kShareAll, 0));
    if (!Impl_->output.Valid()) {
        ThrowLastError("Cannot read \"" + Settings.OutputPath + "\"");
    }
    UniqueKernelHandle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, OPEN_EXISTING, 0, nullptr));
    if (!input.Valid()) {
        ThrowLastError("Cannot open the null device");
    }
    MarkInheritable(output);
    MarkInheritable(input);
    // Inheritance must be on for the standard handles to reach the child, so
    // the list keeps every other inheritable handle (the lock file) out.
    HandleListAttribute inherited({input.Get(), output.Get()});

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_SHOW;
    startup.StartupInfo.hStdInput = input.Get();
    startup.StartupInfo.hStdOutput = output.Get();
    startup.StartupInfo.hStdError = output.Get();
    startup.lpAttributeList = inherited.Get();

    // A job of its own, so that a kill reaches whatever the application
    // started. It never kills on close: the application outlives the
    // launcher.
    UniqueKernelHandle job(::CreateJobObjectW(nullptr, nullptr));

    std::wstring commandLine = Widen(BuildCommandLine(Settings.Program, Settings.Parameters));
    std::wstring directory = Widen(Settings.WorkingDirectory);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                          EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP |
                              DETACHED_PROCESS | CREATE_SUSPENDED,
                          nullptr, directory.empty() ? nullptr : directory.c_str(),
                          &startup.StartupInfo, &info)) {
        ThrowLastError("Cannot start \"" + Settings.Program + "\"", "\"" + Settings.Program + "\"");
    }
    UniqueKernelHandle thread(info.hThread);
    Impl_->process.Reset(info.hProcess);
    // Assigned while suspended, so nothing it starts escapes the job. When
    // the launcher itself runs in a job that takes no nested one (before
    // Windows 8), the assignment fails and a kill ends the application
    // alone. Breaking away from that job is not tried: whoever put the
    // launcher there wants what it starts kept in.
    if (job.Valid() && ::AssignProcessToJobObject(job.Get(), Impl_->process.Get())) {
        Impl_->job = std::move(job);
    }
    if (::ResumeThread(thread.Get()) == static_cast<DWORD>(-1)) {
        DWORD error = ::GetLastError();
        ::TerminateProcess(Impl_->process.Get(), 1);
        throw std::runtime_error("Cannot start \"" + Settings.Program +
                                 "\": " + SystemErrorText(error));
    }
    // The child's handles close here; the application holds its own.
}

bool TProcess::IsRunning() {
    return Impl_->process.Valid() && ::WaitForSingleObject(Impl_->process.Get(), 0) == WAIT_TIMEOUT;
}

std::int32_t TProcess::ExitCode() {
    DWORD code = 0;
    if (!Impl_->process.Valid() || !::GetExitCodeProcess(Impl_->process.Get(), &code)) {
        return 0;
    }
    return static_cast<std::int32_t>(code);
}

void TProcess::Terminate(std::uint32_t Code) {
    if (!IsRunning()) {
        return;
    }
    if (!Impl_->job.Valid() || !::TerminateJobObject(Impl_->job.Get(), Code)) {
        ::TerminateProcess(Impl_->process.Get(), Code);
    }
    ::WaitForSingleObject(Impl_->process.Get(), 5000);
}

std::string TProcess::ReadOutput(std::size_t MaxBytes) {
    std::string text;
    char buffer[16384];
    while (text.size() < MaxBytes) {
        DWORD wanted = static_cast<DWORD>(std::min(sizeof buffer, MaxBytes - text.size()));
        DWORD got = 0;
        if (!::ReadFile(Impl_->output.Get(), buffer, wanted, &got, nullptr) || got == 0) {
            break;
        }
        text.append(buffer, got);
    }
    return text;
}

std::int64_t TProcess::OutputSize() {
    LARGE_INTEGER size{};
    return ::GetFileSizeEx(Impl_->output.Get(), &size) ? size.QuadPart : 0;
}

void TProcess::SeekOutput(std::int64_t Position) {
    LARGE_INTEGER position{};
    position.QuadPart = Position;
    ::SetFilePointerEx(Impl_->output.Get(), position, nullptr, FILE_BEGIN);
}

void TProcess::WaitForActivity(TWakeSignal& Wake, std::chrono::milliseconds Timeout) {
    HANDLE handles[2] = {Wake.Impl_->event.Get(), Impl_->process.Get()};
    DWORD count = Impl_->process.Valid() ? 2 : 1;
    ::WaitForMultipleObjects(count, handles, FALSE, static_cast<DWORD>(Timeout.count()));
}

bool IsJavaProgramName(std::string_view FileName) {
    constexpr std::string_view kJava = "java.exe";
    if (FileName.size() != kJava.size()) {
        return false;
    }
    for (std::size_t i = 0; i < kJava.size(); ++i) {
        char c = FileName[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != kJava[i]) {
            return false;
        }
    }
    return true;
}

namespace {

// The text in the OEM code page, which cmd reads a batch file in; nothing
// when some character has no place there (a best-fit stand-in would name
// another file).
std::optional<std::string> ToOemCodePage(std::string_view Text) {
    const UINT codePage = ::GetOEMCP();
    if (codePage == CP_UTF8) {
        return std::string(Text);
    }
    const std::wstring wide = Widen(Text);
    if (wide.empty()) {
        return std::string();
    }
    BOOL defaulted = FALSE;
    const int length =
        ::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.c_str(),
                              static_cast<int>(wide.size()), nullptr, 0, nullptr, &defaulted);
    if (length <= 0 || defaulted) {
        return std::nullopt;
    }
    std::string encoded(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.c_str(),
                          static_cast<int>(wide.size()), encoded.data(), length, nullptr,
                          &defaulted);
    // A character that maps to another one would come back changed.
    std::wstring back(wide.size(), L'\0');
    const int backLength = ::MultiByteToWideChar(codePage, 0, encoded.data(), length, back.data(),
                                                 static_cast<int>(back.size()));
    if (defaulted || backLength != static_cast<int>(wide.size()) || back != wide) {
        return std::nullopt;
    }
    return encoded;
}

}  // namespace

std::string RepeatScriptText(std::string_view Program, const std::vector<std::string>& Arguments) {
    return BatchScriptText(BatchLine(Program, Arguments), ToOemCodePage);
}

void WriteRepeatScript(const std::string& Path, const std::string& Text) {
    UniqueKernelHandle file = OpenOwnFile(Path, 0);
    DWORD wrote = 0;
    if (!::WriteFile(file.Get(), Text.data(), static_cast<DWORD>(Text.size()), &wrote, nullptr) ||
        wrote != Text.size()) {
        ThrowLastError("Cannot write \"" + Path + "\"");
    }
}

}  // namespace qeva
