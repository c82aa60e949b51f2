/*
 * Connects the UTF-8 strings of the shared code with the wide-character Windows calls. Text coming
 * in, such as arguments and file paths, passes through Utf8; StartCopy converts the other way
 * while it builds one command line. The copy splits that line again in its own ChildArguments.
 */
#include <windows.h>

#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>

#include "LaunchChild.h"

namespace qeva::test {

namespace {

std::string Utf8(const wchar_t* Text) {
    int size = ::WideCharToMultiByte(CP_UTF8, 0, Text, -1, nullptr, 0, nullptr, nullptr);
    // A length of -1 makes the size include the terminating null: "abc" needs 4 bytes and is cut
    // to 3 below. On failure the size is 0, and the single byte reserved here is cut away to leave
    // an empty string.
    std::string result(size > 0 ? static_cast<std::size_t>(size) : 1u, '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, Text, -1, result.data(), size, nullptr, nullptr);
    result.resize(result.size() - 1);
    return result;
}

}  // namespace

// The narrow argv is in the system code page; the wide command line is exact.
std::vector<std::string> ChildArguments(int, char**) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    // Starts at 1 to skip the program's name.
    for (int i = 1; i < count; ++i) {
        arguments.push_back(Utf8(wide[i]));
    }
    ::LocalFree(wide);
    return arguments;
}

std::string HandlePath(unsigned long long Value) {
    // A handle value may well be in use in this process for something else;
    // only a file of the expected name counts.
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(Value));
    wchar_t path[MAX_PATH * 4];
    DWORD length = ::GetFinalPathNameByHandleW(handle, path, MAX_PATH * 4, FILE_NAME_NORMALIZED);
    // A result as large as the buffer or larger is the size that would be needed, and the buffer
    // then holds no path.
    if (length == 0 || length >= MAX_PATH * 4) {
        return {};
    }
    return Utf8(path);
}

void UseBinaryOutput() {
    // In text mode each line end would grow by one byte, and a burst line of 100 bytes would
    // arrive as 101.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

unsigned long long OwnProcessId() {
    return ::GetCurrentProcessId();
}

void StartCopy(const std::vector<std::string>& Arguments, TCopyStart How) {
    wchar_t self[MAX_PATH * 4];
    DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    std::wstring commandLine = L"\"" + std::wstring(self, length) + L"\"";
    for (const std::string& argument : Arguments) {
        // The explicit length leaves out the terminating null, which would otherwise end the
        // command line after the first argument.
        int size = ::MultiByteToWideChar(CP_UTF8, 0, argument.data(),
                                         static_cast<int>(argument.size()), nullptr, 0);
        std::wstring wide(static_cast<std::size_t>(size), L'\0');
        ::MultiByteToWideChar(CP_UTF8, 0, argument.data(), static_cast<int>(argument.size()),
                              wide.data(), size);
        // The quotes keep an argument with spaces, such as a file path, in one piece.
        commandLine += L" \"" + wide + L"\"";
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const DWORD flags = How.NewSession ? DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP : 0;
    // CreateProcessW may write into the command line, hence the modifiable buffer. Closing both
    // handles afterwards does not end the copy.
    if (::CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                         &startup, &info)) {
        if (How.Wait) {
            ::WaitForSingleObject(info.hProcess, INFINITE);
        }
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
    }
}

}  // namespace qeva::test
