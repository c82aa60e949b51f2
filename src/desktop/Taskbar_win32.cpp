#include <windows.h>

#include <iterator>
#include <memory>

#include "desktop/Taskbar.h"
#include "desktop/TaskbarList.h"

namespace qeva {

namespace {

struct ComReleaser {
    void operator()(IUnknown* Object) const { Object->Release(); }
};

// The module's one piece of state: the list while a session holds it, and the
// window whose button shows the progress.
std::unique_ptr<ITaskbarList3, ComReleaser> g_taskbarList;
HWND g_taskbarWindow = nullptr;

// The shell's flags by state: dense state numbers onto the flag bits.
constexpr TBPFLAG kStateFlags[] = {TBPF_NOPROGRESS, TBPF_INDETERMINATE, TBPF_NORMAL, TBPF_ERROR,
                                   TBPF_PAUSED};

void AttachList(ITaskbarList3* List) {
    g_taskbarList.reset(List);
    if (g_taskbarList) {
        g_taskbarList->HrInit();
    }
}

// GetVersionEx answers with the newest version the manifest declares, not
// the system's; the kernel's own call reports the real one.
bool SystemHasTaskbarProgress() {
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) {
        return false;
    }
    auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (rtlGetVersion == nullptr) {
        return false;
    }
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    if (rtlGetVersion(&version) != 0) {
        return false;
    }
    return HasTaskbarProgress(version.dwMajorVersion, version.dwMinorVersion);
}

ITaskbarList3* CreateShellTaskbarList() {
    if (!SystemHasTaskbarProgress()) {
        return nullptr;
    }
    ITaskbarList3* list = nullptr;
    if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                reinterpret_cast<void**>(&list)))) {
        return nullptr;
    }
    return list;
}

}  // namespace

bool HasTaskbarProgress(unsigned long Major, unsigned long Minor) {
    return Major > 6 || (Major == 6 && Minor >= 1);
}

TTaskbarListSession::TTaskbarListSession(ITaskbarList3* List) {
    AttachList(List);
}

TTaskbarListSession::~TTaskbarListSession() {
    g_taskbarList.reset();
}

// Needs COM initialised on this thread (single-threaded apartment); without
// it the object cannot be created and the progress stays off.
TTaskbarSession::TTaskbarSession() {
    AttachList(CreateShellTaskbarList());
}

TTaskbarSession::~TTaskbarSession() {
    g_taskbarList.reset();
}

void SetTaskbarWindow(void* NativeWindow) {
    g_taskbarWindow = static_cast<HWND>(NativeWindow);
}

void SetTaskbarState(TTaskbarState State) {
    if (!g_taskbarList || State < 0 || State >= static_cast<int>(std::size(kStateFlags))) {
        return;
    }
    g_taskbarList->SetProgressState(g_taskbarWindow, kStateFlags[State]);
}

void SetTaskbarValue(std::int64_t Completed, std::int64_t Total) {
    if (!g_taskbarList) {
        return;
    }
    g_taskbarList->SetProgressValue(g_taskbarWindow, static_cast<ULONGLONG>(Completed),
                                    static_cast<ULONGLONG>(Total));
}

}  // namespace qeva
