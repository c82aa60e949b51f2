#include "desktop/SchemeRegistration_win32.h"

#include <optional>
#include <vector>

#include "desktop/SchemeRegistration.h"
#include "util/Errors.h"
#include "util/Platform.h"
#include "util/SystemError.h"
#include "util/UniqueHandle_win32.h"
#include "util/WideText.h"

namespace qeva {

namespace {

constexpr wchar_t kExtensionKey[] = L".qeva-launcher";
constexpr wchar_t kSchemeClass[] = L"qeva-launcher";
// Both link schemes the launcher maps, the second for servers reached over
// TLS; each gets the same entries and the same command.
constexpr const wchar_t* kSchemes[] = {kSchemeClass, L"qeva-launcher-s"};

std::wstring CommandKey(const std::wstring& Scheme) {
    return Scheme + L"\\shell\\open\\command";
}

struct TRegistryValue {
    std::wstring Name;  // empty: the key's unnamed value
    std::wstring Data;
};

struct TRegistryKey {
    std::wstring Path;
    std::vector<TRegistryValue> Values;
};

// The entries in the order they are written: the extension, then each
// scheme's. The quotes keep the icon and the command valid for a path with
// blanks; "%1" becomes the program's one argument, the link or file.
std::vector<TRegistryKey> SchemeEntries(const std::wstring& Program) {
    const std::wstring quoted = L"\"" + Program + L"\"";
    std::vector<TRegistryKey> entries = {{kExtensionKey, {{L"", kSchemeClass}}}};
    for (const std::wstring scheme : kSchemes) {
        entries.push_back({scheme, {{L"", scheme}, {L"URL Protocol", L""}}});
        entries.push_back({scheme + L"\\DefaultIcon", {{L"", quoted + L",0"}}});
        entries.push_back({scheme + L"\\Extensions", {}});
        entries.push_back({CommandKey(scheme), {{L"", quoted + L" \"%1\""}}});
    }
    return entries;
}

std::wstring Below(const TRegistryRoot& Root, const std::wstring& Path) {
    return Root.Path.empty() ? Path : Root.Path + L"\\" + Path;
}

// A key that cannot be opened is skipped with its values; a value that
// cannot be written raises an error naming it. Every key is closed on every
// way out.
void WriteEntries(const TSchemeSystem& System, const TRegistryRoot& Root,
                  const std::string& Program) {
    for (const auto& key : SchemeEntries(Widen(Program))) {
        HKEY opened = nullptr;
        const LSTATUS status = System.CreateKey(Root.Key, Below(Root, key.Path), &opened);
        UniqueRegistryKey owner(opened);
        if (status != ERROR_SUCCESS || !owner.Valid()) {
            continue;
        }
        for (const auto& value : key.Values) {
            const LSTATUS written = System.SetString(owner.Get(), value.Name, value.Data);
            if (written != ERROR_SUCCESS) {
                throw QevaError("Failed to set data for '" + Narrow(value.Name) + "' in " +
                                Narrow(key.Path) + ": " +
                                SystemErrorText(static_cast<std::uint32_t>(written)));
            }
        }
    }
}

std::optional<std::wstring> ReadDefaultValue(const TRegistryRoot& Root, const std::wstring& Path) {
    // The longest path Windows knows, in quotes, with the argument.
    std::vector<wchar_t> buffer(33000);
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (::RegGetValueW(Root.Key, Below(Root, Path).c_str(), nullptr, RRF_RT_REG_SZ, nullptr,
                       buffer.data(), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(buffer.data());
}

// Whether the open command of Scheme below Root runs Program: the command's
// first argument, quoted or not, is the program's path in any letter case.
bool HoldsOurScheme(const TRegistryRoot& Root, const std::wstring& Scheme,
                    const std::string& Program) {
    const auto command = ReadDefaultValue(Root, CommandKey(Scheme));
    if (!command) {
        return false;
    }
    std::wstring named;
    if (!command->empty() && command->front() == L'"') {
        named = command->substr(1, command->find(L'"', 1) - 1);
    } else {
        named = command->substr(0, command->find(L' '));
    }
    const std::wstring own = Widen(Program);
    return ::CompareStringOrdinal(named.c_str(), static_cast<int>(named.size()), own.c_str(),
                                  static_cast<int>(own.size()), TRUE) == CSTR_EQUAL;
}

bool HoldsOurEntries(const TRegistryRoot& Root, const std::string& Program) {
    for (const std::wstring scheme : kSchemes) {
        if (HoldsOurScheme(Root, scheme, Program)) {
            return true;
        }
    }
    return false;
}

void DeleteTree(const TRegistryRoot& Root, const std::wstring& Path) {
    const LSTATUS status = ::RegDeleteTreeW(Root.Key, Below(Root, Path).c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        throw QevaError("Failed to delete " + Narrow(Path) + ": " +
                        SystemErrorText(static_cast<std::uint32_t>(status)));
    }
}

void RemoveEntries(const TRegistryRoot& Root, const std::string& Program) {
    // Each scheme goes where it names this program; another program's
    // handler of either stays.
    const bool classIsOurs = HoldsOurScheme(Root, kSchemeClass, Program);
    for (const std::wstring scheme : kSchemes) {
        if (HoldsOurScheme(Root, scheme, Program)) {
            DeleteTree(Root, scheme);
        }
    }
    // The extension is ours when it still names our class.
    if (classIsOurs && ReadDefaultValue(Root, kExtensionKey) == std::wstring(kSchemeClass)) {
        DeleteTree(Root, kExtensionKey);
    }
}

// The shell takes the ANSI form of the path.
std::string AnsiText(const std::string& Text) {
    const std::wstring wide = Widen(Text);
    if (wide.empty()) {
        return {};
    }
    const int size = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string ansi(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), ansi.data(), size,
                          nullptr, nullptr);
    return ansi;
}

}  // namespace

TSchemeSystem SystemSchemeCalls() {
    TSchemeSystem calls;
    calls.AllocateAndInitializeSid = ::AllocateAndInitializeSid;
    calls.CheckTokenMembership = ::CheckTokenMembership;
    calls.FreeSid = ::FreeSid;
    calls.ShellExecuteExA = ::ShellExecuteExA;
    calls.CreateKey = [](HKEY Parent, const std::wstring& Path, HKEY* Key) {
        return ::RegCreateKeyExW(Parent, Path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_ALL_ACCESS, nullptr, Key, nullptr);
    };
    calls.SetString = [](HKEY Key, const std::wstring& Name, const std::wstring& Data) {
        return ::RegSetValueExW(Key, Name.empty() ? nullptr : Name.c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(Data.c_str()),
                                static_cast<DWORD>((Data.size() + 1) * sizeof(wchar_t)));
    };
    calls.Machine = {HKEY_LOCAL_MACHINE, L"Software\\Classes"};
    calls.User = {HKEY_CURRENT_USER, L"Software\\Classes"};
    return calls;
}

bool IsAdministrator(const TSchemeSystem& System) {
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!System.AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                         DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                         &administrators)) {
        ThrowLastError("AllocateAndInitializeSid");
    }
    struct TSidOwner {
        const TSchemeSystem& System;
        PSID Sid;
        ~TSidOwner() { System.FreeSid(Sid); }
    } owner{System, administrators};
    BOOL member = FALSE;
    // No token: the effective token of this thread. A failed question counts
    // as no.
    if (!System.CheckTokenMembership(nullptr, administrators, &member)) {
        return false;
    }
    return member != FALSE;
}

bool RunElevated(const TSchemeSystem& System, HWND Window, const std::string& Program,
                 const std::string& Parameters) {
    const std::string file = AnsiText(Program);
    const std::string parameters = AnsiText(Parameters);
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof(info);
    info.hwnd = Window;
    info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = "runas";
    info.lpFile = file.c_str();
    if (!parameters.empty()) {
        info.lpParameters = parameters.c_str();
    }
    info.nShow = SW_SHOWNORMAL;
    return System.ShellExecuteExA(&info) != FALSE;
}

void RegisterScheme(const TSchemeSystem& System, const std::string& ExecutablePath) {
    if (!IsAdministrator(System)) {
        // The copy starts without an argument and so registers; whether the
        // user agreed is not our business here.
        RunElevated(System, nullptr, ExecutablePath, {});
        return;
    }
    WriteEntries(System, System.Machine, ExecutablePath);
}

void RegisterSchemeForUser(const TSchemeSystem& System, const std::string& ExecutablePath) {
    WriteEntries(System, System.User, ExecutablePath);
}

void UnregisterScheme(const TSchemeSystem& System, const std::string& ExecutablePath) {
    RemoveEntries(System.User, ExecutablePath);
    if (IsAdministrator(System)) {
        RemoveEntries(System.Machine, ExecutablePath);
    } else if (HoldsOurEntries(System.Machine, ExecutablePath)) {
        RunElevated(System, nullptr, ExecutablePath, "/UNREGSERVER");
    }
}

void RegisterScheme() {
    RegisterScheme(SystemSchemeCalls(), platform::OwnExecutablePath());
}

void RegisterSchemeForUser() {
    RegisterSchemeForUser(SystemSchemeCalls(), platform::OwnExecutablePath());
}

void UnregisterScheme() {
    UnregisterScheme(SystemSchemeCalls(), platform::OwnExecutablePath());
}

}  // namespace qeva
