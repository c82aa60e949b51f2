#include <windows.h>

#include "util/WideText.h"

namespace qeva {

std::wstring Widen(std::string_view Text) {
    if (Text.empty()) {
        return {};
    }
    int length =
        MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), wide.data(),
                        length);
    return wide;
}

std::string Narrow(std::wstring_view Text) {
    if (Text.empty()) {
        return {};
    }
    int length = WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()),
                                     nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), narrow.data(),
                        length, nullptr, nullptr);
    return narrow;
}

}  // namespace qeva
