#include <windows.h>

#include <stdexcept>

#include "util/SystemError.h"
#include "util/WideText.h"

namespace qeva {

std::string SystemMessage(std::uint32_t Error) {
    wchar_t* buffer = nullptr;
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, Error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message(buffer != nullptr ? buffer : L"", buffer != nullptr ? length : 0);
    if (buffer != nullptr) {
        ::LocalFree(buffer);
    }
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                                message.back() == L' ' || message.back() == L'.')) {
        message.pop_back();
    }
    return Narrow(message);
}

std::string SystemErrorText(std::uint32_t Error) {
    std::string message = SystemMessage(Error);
    if (message.empty()) {
        message = "System error";
    }
    return message + " (error " + std::to_string(Error) + ")";
}

void ThrowLastError(const std::string& What) {
    const DWORD error = ::GetLastError();
    throw std::runtime_error(What + ": " + SystemErrorText(error));
}

}  // namespace qeva
