#include <windows.h>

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

struct PipePair {
    UniqueHandle read;
    UniqueHandle write;
};

// Created not inheritable; the caller marks only the child's end.
PipePair MakePipe() {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read, &write, nullptr, 0)) {
        throw std::runtime_error("Cannot create a pipe: " + ErrorText(::GetLastError()));
    }
    return {UniqueHandle(read), UniqueHandle(write)};
}

void MarkInheritable(const UniqueHandle& handle) {
    if (!::SetHandleInformation(handle.Get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        throw std::runtime_error("Cannot pass a pipe on: " + ErrorText(::GetLastError()));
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
    UniqueHandle output;  // read end of the child's stdout and stderr
    UniqueHandle input;   // write end of the child's stdin, never written
};

TProcess::TProcess() : impl_(std::make_unique<Impl>()) {}
TProcess::~TProcess() = default;

void TProcess::Start(const TProcessStart& Settings) {
    PipePair output = MakePipe();
    PipePair input = MakePipe();
    MarkInheritable(output.write);
    MarkInheritable(input.read);
    // Inheritance must be on for the standard handles to reach the child, so
    // the list keeps every other inheritable handle (the lock file) out.
    HandleListAttribute inherited({input.read.Get(), output.write.Get()});

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_SHOW;
    startup.StartupInfo.hStdInput = input.read.Get();
    startup.StartupInfo.hStdOutput = output.write.Get();
    startup.StartupInfo.hStdError = output.write.Get();
    startup.lpAttributeList = inherited.Get();

    std::wstring commandLine = Widen(BuildCommandLine(Settings.Program, Settings.Parameters));
    std::wstring directory = Widen(Settings.WorkingDirectory);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(
            nullptr, commandLine.data(), nullptr, nullptr, TRUE,
            EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, nullptr,
            directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &info)) {
        throw std::runtime_error("Cannot start \"" + Settings.Program +
                                 "\": " + ErrorText(::GetLastError()));
    }
    UniqueHandle thread(info.hThread);
    impl_->process.Reset(info.hProcess);
    impl_->output = std::move(output.read);
    impl_->input = std::move(input.write);
    // The child's ends close here, so the pipe ends when the application's
    // copies do.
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
    ::TerminateProcess(impl_->process.Get(), Code);
    ::WaitForSingleObject(impl_->process.Get(), 5000);
}

std::string TProcess::ReadOutput() {
    std::string text;
    char buffer[16384];
    // Bounded, so a chatty application cannot hold the watch in one pass.
    while (impl_->output.Valid() && text.size() < (1u << 20)) {
        DWORD available = 0;
        if (!::PeekNamedPipe(impl_->output.Get(), nullptr, 0, nullptr, &available, nullptr)) {
            impl_->output.Reset();  // broken pipe: every writer is gone
            break;
        }
        if (available == 0) {
            break;
        }
        DWORD got = 0;
        DWORD wanted = available < sizeof buffer ? available : static_cast<DWORD>(sizeof buffer);
        if (!::ReadFile(impl_->output.Get(), buffer, wanted, &got, nullptr) || got == 0) {
            impl_->output.Reset();
            break;
        }
        text.append(buffer, got);
    }
    return text;
}

void TProcess::WaitForActivity(TWakeSignal& Wake, std::chrono::milliseconds Timeout) {
    // An anonymous pipe cannot be waited on: the time-out bounds how late
    // its output is seen.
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

std::string RepeatScriptExtension() {
    return ".bat";
}

std::string RepeatScriptText(std::string_view Program, const std::vector<std::string>& Arguments) {
    return BatchLine(Program, Arguments) + "\r\n";
}

void WriteRepeatScript(const std::string& Path, const std::string& Text) {
    UniqueHandle file(::CreateFileW(Widen(Path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) {
        throw std::runtime_error("Cannot create \"" + Path + "\": " + ErrorText(::GetLastError()));
    }
    DWORD wrote = 0;
    if (!::WriteFile(file.Get(), Text.data(), static_cast<DWORD>(Text.size()), &wrote, nullptr) ||
        wrote != Text.size()) {
        throw std::runtime_error("Cannot write \"" + Path + "\": " + ErrorText(::GetLastError()));
    }
}

}  // namespace qeva
