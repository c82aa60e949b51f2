#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "launch/CommandText.h"
#include "launch/Process.h"
#include "util/WideText.h"

namespace qeva {

namespace {

class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    ~UniqueHandle() { Reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            Reset(std::exchange(other.handle_, nullptr));
        }
        return *this;
    }

    HANDLE Get() const { return handle_; }
    bool Valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    void Reset(HANDLE handle = nullptr) {
        if (Valid()) {
            ::CloseHandle(handle_);
        }
        handle_ = handle;
    }

  private:
    HANDLE handle_ = nullptr;
};

std::string ErrorText(DWORD error) {
    wchar_t* buffer = nullptr;
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message(buffer != nullptr ? buffer : L"", length);
    if (buffer != nullptr) {
        ::LocalFree(buffer);
    }
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                                message.back() == L' ' || message.back() == L'.')) {
        message.pop_back();
    }
    if (message.empty()) {
        message = L"System error";
    }
    return Narrow(message) + " (error " + std::to_string(error) + ")";
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens one of the launcher's own files in the destination for writing,
// creating it, and empties it. The reparse point itself is opened, never its
// target: a link planted under that name is deleted and a real file made in
// its place, since writing through it could change any file the user may
// write.
UniqueHandle OpenOwnFile(const std::string& path, DWORD share) {
    auto fail = [&path](const char* what) {
        return std::runtime_error(what + (" \"" + path + "\": ") + ErrorText(::GetLastError()));
    };
    std::wstring wide = Widen(path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueHandle file(::CreateFileW(wide.c_str(), GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr));
        BY_HANDLE_FILE_INFORMATION info{};
        if (!file.Valid() || !::GetFileInformationByHandle(file.Get(), &info)) {
            throw fail("Cannot create");
        }
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            file.Reset();
            if (!::DeleteFileW(wide.c_str())) {
                throw fail("Cannot replace the link");
            }
            continue;
        }
        if (!::SetEndOfFile(file.Get())) {
            throw fail("Cannot create");
        }
        return file;
    }
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    throw fail("Cannot create");
}

void MarkInheritable(const UniqueHandle& handle) {
    if (!::SetHandleInformation(handle.Get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        throw std::runtime_error("Cannot pass a handle on: " + ErrorText(::GetLastError()));
    }
}

// The attribute list that names the only handles the child may inherit.
class HandleListAttribute {
  public:
    explicit HandleListAttribute(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            throw std::runtime_error("Cannot prepare the start: " + ErrorText(::GetLastError()));
        }
        initialized_ = true;
        if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         handles_.data(), handles_.size() * sizeof(HANDLE), nullptr,
                                         nullptr)) {
            throw std::runtime_error("Cannot prepare the start: " + ErrorText(::GetLastError()));
        }
    }
    ~HandleListAttribute() {
        if (initialized_) {
            ::DeleteProcThreadAttributeList(Get());
        }
    }
    HandleListAttribute(const HandleListAttribute&) = delete;
    HandleListAttribute& operator=(const HandleListAttribute&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST Get() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }

  private:
    std::vector<HANDLE> handles_;  // must outlive the list
    std::vector<char> storage_;
    bool initialized_ = false;
};

}  // namespace

struct TWakeSignal::Impl {
    UniqueHandle event;
};

TWakeSignal::TWakeSignal() : impl_(std::make_unique<Impl>()) {
    impl_->event.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!impl_->event.Valid()) {
        throw std::runtime_error("Cannot create an event: " + ErrorText(::GetLastError()));
    }
}
TWakeSignal::~TWakeSignal() = default;

void TWakeSignal::Set() {
    ::SetEvent(impl_->event.Get());
}

struct TProcess::Impl {
    UniqueHandle process;
    UniqueHandle job;     // holds the application and what it starts; may be none
    UniqueHandle output;  // the output file, read from the watch's own position
};

TProcess::TProcess() : impl_(std::make_unique<Impl>()) {}
TProcess::~TProcess() = default;

void TProcess::Start(const TProcessStart& Settings) {
    UniqueHandle output = OpenOwnFile(Settings.OutputPath, kShareAll);
    // A second open of the same file, so reading moves its own position,
    // not the one the application writes at.
    impl_->output.Reset(::ReOpenFile(output.Get(), GENERIC_READ, kShareAll, 0));
    if (!impl_->output.Valid()) {
        throw std::runtime_error("Cannot read \"" + Settings.OutputPath +
                                 "\": " + ErrorText(::GetLastError()));
    }
    UniqueHandle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr));
    if (!input.Valid()) {
        throw std::runtime_error("Cannot open the null device: " + ErrorText(::GetLastError()));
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
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));

    std::wstring commandLine = Widen(BuildCommandLine(Settings.Program, Settings.Parameters));
    std::wstring directory = Widen(Settings.WorkingDirectory);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                          EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP |
                              DETACHED_PROCESS | CREATE_SUSPENDED,
                          nullptr, directory.empty() ? nullptr : directory.c_str(),
                          &startup.StartupInfo, &info)) {
        throw std::runtime_error("Cannot start \"" + Settings.Program +
                                 "\": " + ErrorText(::GetLastError()));
    }
    UniqueHandle thread(info.hThread);
    impl_->process.Reset(info.hProcess);
    // Assigned while suspended, so nothing it starts escapes the job. When
    // the launcher itself runs in a job that takes no nested one (before
    // Windows 8), the assignment fails and a kill ends the application
    // alone. Breaking away from that job is not tried: whoever put the
    // launcher there wants what it starts kept in.
    if (job.Valid() && ::AssignProcessToJobObject(job.Get(), impl_->process.Get())) {
        impl_->job = std::move(job);
    }
    if (::ResumeThread(thread.Get()) == static_cast<DWORD>(-1)) {
        DWORD error = ::GetLastError();
        ::TerminateProcess(impl_->process.Get(), 1);
        throw std::runtime_error("Cannot start \"" + Settings.Program + "\": " + ErrorText(error));
    }
    // The child's handles close here; the application holds its own.
}

bool TProcess::IsRunning() {
    return impl_->process.Valid() && ::WaitForSingleObject(impl_->process.Get(), 0) == WAIT_TIMEOUT;
}

std::int32_t TProcess::ExitCode() {
    DWORD code = 0;
    if (!impl_->process.Valid() || !::GetExitCodeProcess(impl_->process.Get(), &code)) {
        return 0;
    }
    return static_cast<std::int32_t>(code);
}

void TProcess::Terminate(std::uint32_t Code) {
    if (!IsRunning()) {
        return;
    }
    if (!impl_->job.Valid() || !::TerminateJobObject(impl_->job.Get(), Code)) {
        ::TerminateProcess(impl_->process.Get(), Code);
    }
    ::WaitForSingleObject(impl_->process.Get(), 5000);
}

std::string TProcess::ReadOutput(std::size_t MaxBytes) {
    std::string text;
    char buffer[16384];
    while (text.size() < MaxBytes) {
        DWORD wanted = static_cast<DWORD>(std::min(sizeof buffer, MaxBytes - text.size()));
        DWORD got = 0;
        if (!::ReadFile(impl_->output.Get(), buffer, wanted, &got, nullptr) || got == 0) {
            break;
        }
        text.append(buffer, got);
    }
    return text;
}

std::int64_t TProcess::OutputSize() {
    LARGE_INTEGER size{};
    return ::GetFileSizeEx(impl_->output.Get(), &size) ? size.QuadPart : 0;
}

void TProcess::SeekOutput(std::int64_t Position) {
    LARGE_INTEGER position{};
    position.QuadPart = Position;
    ::SetFilePointerEx(impl_->output.Get(), position, nullptr, FILE_BEGIN);
}

void TProcess::WaitForActivity(TWakeSignal& Wake, std::chrono::milliseconds Timeout) {
    HANDLE handles[2] = {Wake.Native().event.Get(), impl_->process.Get()};
    DWORD count = impl_->process.Valid() ? 2 : 1;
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

std::string RepeatScriptText(std::string_view Program, const std::vector<std::string>& Arguments) {
    return BatchLine(Program, Arguments) + "\r\n";
}

void WriteRepeatScript(const std::string& Path, const std::string& Text) {
    UniqueHandle file = OpenOwnFile(Path, 0);
    DWORD wrote = 0;
    if (!::WriteFile(file.Get(), Text.data(), static_cast<DWORD>(Text.size()), &wrote, nullptr) ||
        wrote != Text.size()) {
        throw std::runtime_error("Cannot write \"" + Path + "\": " + ErrorText(::GetLastError()));
    }
}

}  // namespace qeva
