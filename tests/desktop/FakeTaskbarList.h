#pragma once

// Windows builds only: an ITaskbarList3 of our own that records the calls the
// taskbar progress makes.
#include <windows.h>
// windows.h first: shobjidl.h relies on its types.
#include <shobjidl.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace qeva::test {

// COM interfaces have no virtual destructor: objects end through Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class FakeTaskbarList final : public ITaskbarList3 {
  public:
    struct TState {
        HWND Window;
        TBPFLAG Flag;
    };
    struct TValue {
        HWND Window;
        ULONGLONG Completed;
        ULONGLONG Total;
    };

    // One reference, the one handed to the session.
    LONG References = 1;
    int Inits = 0;
    std::vector<TState> States;
    std::vector<TValue> Values;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** Object) override {
        *Object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++References); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--References); }
    HRESULT STDMETHODCALLTYPE HrInit() override {
        ++Inits;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetProgressValue(HWND Window, ULONGLONG Completed,
                                               ULONGLONG Total) override {
        Values.push_back({Window, Completed, Total});
        // Failures are ignored by the caller; say so.
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE SetProgressState(HWND Window, TBPFLAG Flag) override {
        States.push_back({Window, Flag});
        return E_FAIL;
    }

    // The rest of the interface is never used by the progress.
    HRESULT STDMETHODCALLTYPE AddTab(HWND) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteTab(HWND) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ActivateTab(HWND) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetActiveAlt(HWND) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE MarkFullscreenWindow(HWND, WINBOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterTab(HWND, HWND) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterTab(HWND) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetTabOrder(HWND, HWND) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetTabActive(HWND, HWND, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ThumbBarAddButtons(HWND, UINT, LPTHUMBBUTTON) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ThumbBarUpdateButtons(HWND, UINT, LPTHUMBBUTTON) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ThumbBarSetImageList(HWND, HIMAGELIST) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetOverlayIcon(HWND, HICON, LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetThumbnailTooltip(HWND, LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetThumbnailClip(HWND, RECT*) override { return E_NOTIMPL; }
};
#pragma GCC diagnostic pop

}  // namespace qeva::test
