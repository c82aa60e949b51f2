/*
 * Turns Windows error codes into readable text and exceptions. SystemMessage fetches and tidies
 * the system's wording, SystemErrorText adds the number, and ThrowLastError throws the result.
 */
#include <windows.h>

#include <stdexcept>

#include "util/SystemError.h"
#include "util/Text.h"
#include "util/WideText.h"

namespace qeva {

std::string SystemMessage(std::uint32_t Error, const std::string& Subject) {
    wchar_t* buffer = nullptr;
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, Error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // Inserts are left alone by the call (there are none to give it) and
    // filled here, as are the message's escapes.
    std::wstring message(buffer != nullptr ? buffer : L"", buffer != nullptr ? length : 0);
    // The system allocated this buffer, and the text has been copied out by now.
    if (buffer != nullptr) {
        ::LocalFree(buffer);
    }
    std::string text = FillMessageInserts(Narrow(message), Subject);
    // Trimming follows the filling, so line breaks made from "%n" at the end go too, as do full
    // stops ending the subject.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    return text;
}

std::string SystemErrorText(std::uint32_t Error, const std::string& Subject) {
    std::string message = SystemMessage(Error, Subject);
    if (message.empty()) {
        message = "System error";
    }
    return message + " (error " + std::to_string(Error) + ")";
}

void ThrowLastError(const std::string& What, const std::string& Subject) {
    // Read first, because building the strings below may call into the system and overwrite it.
    const DWORD error = ::GetLastError();
    throw std::runtime_error(What + ": " + SystemErrorText(error, Subject));
}

}  // namespace qeva
