/*
 * Answers the platform questions through the Windows API. Texts are widened on the way in and
 * narrowed on the way out, because callers work in UTF-8 and the system's wide calls take UTF-16.
 * Where the length of a result is not known, the code either asks for the size first or grows a
 * buffer until it fits. A system call that reports failure leads to an empty text or a plain
 * default.
 */
#include <windows.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/Logger.h"
#include "util/FileIo_win32.h"
#include "util/Paths.h"
#include "util/Platform.h"
#include "util/SystemError.h"
#include "util/WideText.h"

namespace qeva::platform {

std::string GetEnvironmentText(const char* Name) {
    std::wstring wideName = Widen(Name);
    DWORD length = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (length == 0) {
        return {};
    }
    std::wstring value(length, L'\0');
    length = GetEnvironmentVariableW(wideName.c_str(), value.data(), length);
    // The first call counts the terminating null, the second does not: for "abc" they return 4 and
    // 3, and the resize drops the extra character.
    value.resize(length);
    return Narrow(value);
}

std::string LocalAppDataRoot() {
    return GetEnvironmentText("LOCALAPPDATA");
}

std::string TempDirectoryRoot() {
    std::string temp = GetEnvironmentText("TEMP");
    return temp.empty() ? GetEnvironmentText("TMP") : temp;
}

std::string DetectPlatformToken() {
    // A 64-bit build only runs on 64-bit Windows, where it is not emulated.
    if (sizeof(void*) == 8) {
        return "win64";
    }
    using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    // Looked up at run time: older systems do not have it.
    auto isWow64Process = reinterpret_cast<IsWow64ProcessFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "IsWow64Process")));
    if (isWow64Process == nullptr) {
        return "win32";
    }
    BOOL emulated = FALSE;
    if (!isWow64Process(GetCurrentProcess(), &emulated)) {
        Log.Add("IsWindows64: bad process handle");
        return "win32";
    }
    // Emulated means a 32-bit process on 64-bit Windows, so the token tells the system's width and
    // not the build's.
    return emulated ? "win64" : "win32";
}

std::string ReadOwnFileVersion() {
    HRSRC resource = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));
    if (resource == nullptr) {
        return {};
    }
    HGLOBAL loaded = LoadResource(nullptr, resource);
    const auto* bytes = static_cast<const unsigned char*>(LockResource(loaded));
    DWORD size = SizeofResource(nullptr, resource);
    if (bytes == nullptr) {
        return {};
    }
    // The fixed file information starts with its signature, DWORD-aligned.
    const DWORD signature = 0xFEEF04BD;
    // The bound keeps a whole structure inside the resource, and the copy avoids reading through a
    // pointer of unknown alignment. A resource shorter than the structure skips the loop and gives
    // an empty text.
    for (DWORD offset = 0; offset + sizeof(VS_FIXEDFILEINFO) <= size; offset += 4) {
        VS_FIXEDFILEINFO info;
        std::memcpy(&info, bytes + offset, sizeof(info));
        if (info.dwSignature == signature) {
            return std::to_string(HIWORD(info.dwFileVersionMS)) + "." +
                   std::to_string(LOWORD(info.dwFileVersionMS)) + "." +
                   std::to_string(HIWORD(info.dwFileVersionLS)) + "." +
                   std::to_string(LOWORD(info.dwFileVersionLS));
        }
    }
    return {};
}

std::string OwnExecutablePath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        // A path that does not fit is cut and reported with the buffer's full size, so only a
        // smaller length is a complete path. Otherwise the buffer doubles: 260, 520, 1040
        // characters.
        if (length < buffer.size()) {
            return Narrow(std::wstring_view(buffer.data(), length));
        }
        buffer.resize(buffer.size() * 2);
    }
}

char NativeSeparator() {
    return '\\';
}

bool ReservesDeviceNames() {
    return true;
}

bool NamesIgnoreCase() {
    return true;
}

std::string FoldNameCase(const std::string& Name) {
    // NTFS compares names by its upper-case table, which the invariant
    // mapping follows.
    std::wstring wide = Widen(Name);
    // The mapping call rejects a source length of zero.
    if (wide.empty()) {
        return Name;
    }
    // Called without a buffer, it only reports the length needed. The source length is explicit,
    // so no terminating null is counted or written.
    int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(),
                               static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr, 0);
    if (length <= 0) {
        return Name;
    }
    std::wstring upper(static_cast<std::size_t>(length), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(),
                  static_cast<int>(wide.size()), upper.data(), length, nullptr, nullptr, 0);
    return Narrow(upper);
}

}  // namespace qeva::platform
