#pragma once

#include <windows.h>
// windows.h first: shellapi.h relies on its types.
#include <shellapi.h>

#include <functional>
#include <string>

// The Windows registration with its system calls replaceable, so that tests
// can watch the administrator test and the elevation request and aim the
// registry writes at scratch keys.
namespace qeva {

// Where one set of entries lives: a root key and the path below it (empty:
// the root itself).
struct TRegistryRoot {
    HKEY Key = nullptr;
    std::wstring Path;
};

struct TSchemeSystem {
    std::function<BOOL(PSID_IDENTIFIER_AUTHORITY Authority, BYTE Count, DWORD Sub0, DWORD Sub1,
                       DWORD Sub2, DWORD Sub3, DWORD Sub4, DWORD Sub5, DWORD Sub6, DWORD Sub7,
                       PSID* Sid)>
        AllocateAndInitializeSid;
    std::function<BOOL(HANDLE Token, PSID Sid, PBOOL IsMember)> CheckTokenMembership;
    std::function<PVOID(PSID Sid)> FreeSid;
    std::function<BOOL(SHELLEXECUTEINFOA* Info)> ShellExecuteExA;
    // Creates or opens Path below Parent with all access rights.
    std::function<LSTATUS(HKEY Parent, const std::wstring& Path, HKEY* Key)> CreateKey;
    // Writes a string value; an empty Name is the key's unnamed value.
    std::function<LSTATUS(HKEY Key, const std::wstring& Name, const std::wstring& Data)> SetString;
    // The machine's entries live below HKLM\Software\Classes, the user's
    // below HKCU\Software\Classes. Both are written, read and removed
    // there: the classes root merges the two, and a write through it lands
    // in the user's keys wherever those exist already.
    TRegistryRoot Machine;
    TRegistryRoot User;
};

// The real calls and roots.
TSchemeSystem SystemSchemeCalls();

// True when the calling thread's effective token holds the Administrators
// group as an enabled member. Raises the system error when the group's
// identifier cannot be built.
bool IsAdministrator(const TSchemeSystem& System);

// Asks the shell to start Program elevated ("runas"); true when the shell
// took the request. Does not wait for the program.
bool RunElevated(const TSchemeSystem& System, HWND Window, const std::string& Program,
                 const std::string& Parameters);

// The machine-wide registration; without administrator rights it starts an
// elevated copy of ExecutablePath instead and writes nothing.
void RegisterScheme(const TSchemeSystem& System, const std::string& ExecutablePath);
void RegisterSchemeForUser(const TSchemeSystem& System, const std::string& ExecutablePath);
void UnregisterScheme(const TSchemeSystem& System, const std::string& ExecutablePath);

}  // namespace qeva
