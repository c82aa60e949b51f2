/*
 * Runs the launcher's window on the Win32 API. Create registers the window class and creates the
 * window, WindowProc ties the handle to its view object, and Handle builds the controls during
 * WM_CREATE and later turns clicks, the timer and closing into controller calls through Notify.
 * The controller answers through the setters, which write to the control handles and do nothing
 * once WM_NCDESTROY has cleared them. Sizes are planned in 96-DPI design pixels and converted by
 * Scale and Unscale, so Dpi_ has to be right before any sizing or font work.
 */
#include "app/Win32View.h"

#include <commctrl.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "app/ExpanderArrow.h"
#include "app/FormLayout.h"
#include "app/MainForm.h"
#include "core/MainLoop.h"
#include "desktop/EventLog.h"
#include "desktop/Taskbar.h"
#include "util/SystemError.h"
#include "util/WideText.h"

namespace qeva {

namespace {

constexpr wchar_t kClassName[] = L"QevaLauncherWindow";
// WM_COMMAND reports these ids in its low word. The button is not among them, since it uses the
// system's IDCANCEL.
constexpr int kArrowId = 101;
constexpr int kBarId = 102;
constexpr int kMemoId = 103;
constexpr int kLabelId = 104;
constexpr UINT_PTR kShutdownTimerId = 1;

// The fixed dialog border; unfolded, the frame becomes resizable.
constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD kExStyle = WS_EX_DLGMODALFRAME | WS_EX_APPWINDOW | WS_EX_CONTROLPARENT;

// Returns null when the system lacks the function, so each caller tests the result. Nothing checks
// Fn against the real signature: it has to match exactly, calling convention included.
template <typename Fn>
Fn User32Function(const char* Name) {
    // Looked up at run time: Windows 7 has none of the per-monitor calls,
    // Vista not even the per-window message filter. An import the system
    // lacks would keep the program from loading at all.
    return reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), Name)));
}

// Lets Message through the filter that keeps lower processes' messages from
// an elevated launcher: for the window where Windows 7 allows that, for the
// whole process on Vista.
void AllowLowerMessage(HWND Window, UINT Message) {
    using ChangeWindowMessageFilterExFn = BOOL(WINAPI*)(HWND, UINT, DWORD, PCHANGEFILTERSTRUCT);
    using ChangeWindowMessageFilterFn = BOOL(WINAPI*)(UINT, DWORD);
    // As function-local statics both lookups run once, and a null result is remembered as well.
    static const auto forWindow =
        User32Function<ChangeWindowMessageFilterExFn>("ChangeWindowMessageFilterEx");
    static const auto forProcess =
        User32Function<ChangeWindowMessageFilterFn>("ChangeWindowMessageFilter");
    if (forWindow != nullptr) {
        forWindow(Window, Message, MSGFLT_ALLOW, nullptr);
    } else if (forProcess != nullptr) {
        forProcess(Message, MSGFLT_ADD);
    }
}

UINT SystemDpi() {
    HDC screen = GetDC(nullptr);
    const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
    if (screen != nullptr) {
        ReleaseDC(nullptr, screen);
    }
    // Without a screen device context the answer is 96, so callers can divide by the result.
    return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

UINT DpiOf(HWND Window) {
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    static const auto getDpiForWindow = User32Function<GetDpiForWindowFn>("GetDpiForWindow");
    if (getDpiForWindow != nullptr) {
        if (const UINT dpi = getDpiForWindow(Window); dpi != 0) {
            return dpi;
        }
    }
    return SystemDpi();
}

// The message font of the system, in the given DPI.
HFONT CreateMessageFont(UINT Dpi) {
    using SystemParametersInfoForDpiFn = BOOL(WINAPI*)(UINT, UINT, PVOID, UINT, UINT);
    // This call returns metrics already scaled to Dpi, so only the fallback below scales them
    // itself.
    static const auto forDpi =
        User32Function<SystemParametersInfoForDpiFn>("SystemParametersInfoForDpi");
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof(metrics);
    bool found = false;
    if (forDpi != nullptr) {
        found = forDpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0, Dpi) != FALSE;
    }
    if (!found &&
        SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0) != FALSE) {
        found = true;
        // The plain call reports the height for the system DPI. With a system DPI of 96 and a
        // wanted DPI of 144, a height of -12 becomes -12 * 144 / 96 = -18.
        metrics.lfMessageFont.lfHeight = MulDiv(
            metrics.lfMessageFont.lfHeight, static_cast<int>(Dpi), static_cast<int>(SystemDpi()));
    }
    // The caller owns the returned font and has to delete it; null means that no metrics or no
    // font could be had, and UpdateFont then takes a stock font.
    return found ? CreateFontIndirectW(&metrics.lfMessageFont) : nullptr;
}

// The memo shows each log line on its own lines; a bare line feed inside a
// line would show as nothing in an edit control.
std::wstring MemoText(const std::string& Line) {
    const std::wstring wide = Widen(Line);
    std::wstring text;
    text.reserve(wide.size() + 2);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        // A line feed that already follows a carriage return stays as it is: "a\nb" becomes
        // "a\r\nb", and "a\r\nb" is not changed.
        if (wide[i] == L'\n' && (i == 0 || wide[i - 1] != L'\r')) {
            text += L'\r';
        }
        text += wide[i];
    }
    return text;
}

}  // namespace

std::unique_ptr<Win32View> Win32View::Create(EventLogWriter Writer) {
    // The progress bar's class has to be registered before WM_CREATE builds the controls, which
    // happens inside CreateWindowExW below.
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES;
    InitCommonControlsEx(&controls);

    // The error of the one try, kept for every later call.
    static const DWORD registrationError = [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = &Win32View::WindowProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        // The program's icon (group 1 of its resources) at the system's
        // sizes for the taskbar and the title bar; a program built without
        // it shows the system's.
        const auto icon = [](int SizeMetric) {
            const int size = GetSystemMetrics(SizeMetric);
            // With LR_SHARED the system keeps ownership of the icon, so no code here destroys it.
            auto* loaded = static_cast<HICON>(LoadImageW(
                GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, LR_SHARED));
            return loaded != nullptr ? loaded : LoadIconW(nullptr, IDI_APPLICATION);
        };
        windowClass.hIcon = icon(SM_CXICON);
        windowClass.hIconSm = icon(SM_CXSMICON);
        windowClass.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
        windowClass.lpszClassName = kClassName;
        if (RegisterClassExW(&windowClass) != 0) {
            return DWORD{ERROR_SUCCESS};
        }
        const DWORD error = GetLastError();
        // An existing class of this name counts as success, because windows can be created from
        // it.
        return error == ERROR_CLASS_ALREADY_EXISTS ? DWORD{ERROR_SUCCESS} : error;
    }();
    if (registrationError != ERROR_SUCCESS) {
        throw std::runtime_error("Cannot register the window class: " +
                                 SystemErrorText(registrationError));
    }
    // The constructor is private, so make_unique cannot be used. An empty Writer is replaced by
    // the system event log, which means Writer_ can be called without a test.
    std::unique_ptr<Win32View> view(
        new Win32View(Writer ? std::move(Writer) : EventLogWriter(WriteEventLogEntry)));
    // A top-level window without an owner: it has its own taskbar button.
    HWND window = CreateWindowExW(kExStyle, kClassName, L"Qeva Launcher", kStyle, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), view.get());
    // WM_NCCREATE and WM_CREATE have been handled by the time the call returns. If WM_CREATE
    // failed, WM_NCDESTROY has already cleared Window_, so the view's destructor does not destroy
    // the window a second time.
    if (window == nullptr) {
        ThrowLastError("Cannot create the window");
    }
    return view;
}

Win32View::Win32View(EventLogWriter Writer) : Writer_(std::move(Writer)) {}

// DestroyWindow sends WM_DESTROY and WM_NCDESTROY before it returns, so both are handled while the
// members still exist. It works only on the thread that created the window.
Win32View::~Win32View() {
    if (Window_ != nullptr) {
        DestroyWindow(Window_);
    }
}

// WM_CREATE ran inside Create while Form_ was still null, so its notification was dropped and is
// made up for here. Only a pointer is kept: the controller has to outlive the window's events.
void Win32View::Attach(TMainForm& Form) {
    Form_ = &Form;
    Notify([](TMainForm& Controller) { Controller.HandleCreated(); });
}

void Win32View::Show() {
    if (Window_ == nullptr) {
        return;
    }
    RECT bounds{};
    GetWindowRect(Window_, &bounds);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    if (GetMonitorInfoW(MonitorFromWindow(Window_, MONITOR_DEFAULTTONEAREST), &monitor)) {
        const RECT& work = monitor.rcWork;
        const int width = bounds.right - bounds.left;
        const int height = bounds.bottom - bounds.top;
        // On a work area from 0 to 1920 a window 400 wide gets its left edge at 760. Adding
        // work.left and work.top matters on a monitor whose area does not begin at zero.
        SetWindowPos(Window_, nullptr, work.left + (work.right - work.left - width) / 2,
                     work.top + (work.bottom - work.top - height) / 2, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    ShowWindow(Window_, SW_SHOW);
    UpdateWindow(Window_);
    SetFocus(Button_);
}

LRESULT CALLBACK Win32View::WindowProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam) {
    // The view pointer given to CreateWindowExW arrives with this message. Window_ is set here
    // because Handle needs it before CreateWindowExW returns. Messages that come earlier, such as
    // the first WM_GETMINMAXINFO, find no pointer and get the default handling, as does anything
    // after WM_NCDESTROY.
    if (Message == WM_NCCREATE) {
        auto* view =
            static_cast<Win32View*>(reinterpret_cast<CREATESTRUCTW*>(LParam)->lpCreateParams);
        view->Window_ = Window;
        SetWindowLongPtrW(Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view));
    }
    auto* view = reinterpret_cast<Win32View*>(GetWindowLongPtrW(Window, GWLP_USERDATA));
    if (view == nullptr) {
        return DefWindowProcW(Window, Message, WParam, LParam);
    }
    return view->Handle(Message, WParam, LParam);
}

LRESULT Win32View::Handle(UINT Message, WPARAM WParam, LPARAM LParam) {
    // The number is assigned at run time, so it cannot be a case label. The test for zero keeps
    // message 0 (WM_NULL) from matching before the registration or after a failed one.
    if (TaskbarButtonCreated_ != 0 && Message == TaskbarButtonCreated_) {
        // Explorer made the button anew (after a restart of the shell): the
        // progress it showed is gone and is applied again.
        Notify([](TMainForm& Controller) { Controller.HandleCreated(); });
        return 0;
    }
    switch (Message) {
        case WM_CREATE: {
            // The order counts: the font and every size below depend on Dpi_, and UpdateFont and
            // Layout need the controls to exist.
            Dpi_ = DpiOf(Window_);
            if (!CreateControls()) {
                // Returning -1 makes the system destroy the window and CreateWindowExW return
                // null, which Create reports as an exception.
                return -1;
            }
            UpdateFont();
            // Replaces the default size the window was created with, now that its DPI is known.
            ResizeClient(form::kDesignWidth, form::kDesignHeight);
            Layout();
            TaskbarButtonCreated_ = RegisterWindowMessageW(L"TaskbarButtonCreated");
            // Explorer's announcement must reach an elevated launcher too.
            if (TaskbarButtonCreated_ != 0) {
                AllowLowerMessage(Window_, TaskbarButtonCreated_);
            }
            SetDialogWindow(Window_);
            SetTaskbarWindow(Window_);
            Created_ = true;
            Notify([](TMainForm& Controller) { Controller.HandleCreated(); });
            return 0;
        }
        case WM_SIZE:
            Layout();
            return 0;
        case WM_DPICHANGED: {
            // Dpi_ changes first, because SetWindowPos below can send WM_SIZE, and Layout would
            // otherwise scale with the old value. The suggested rectangle is the system's own size
            // and place for the new DPI.
            Dpi_ = HIWORD(WParam);
            UpdateFont();
            const RECT* suggested = reinterpret_cast<const RECT*>(LParam);
            SetWindowPos(Window_, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            // A rectangle of unchanged size sends no WM_SIZE, so the layout is also run directly.
            Layout();
            return 0;
        }
        case WM_SETTINGCHANGE:
            if (WParam == SPI_SETNONCLIENTMETRICS) {
                UpdateFont();
                Layout();
            }
            return 0;
        case WM_GETMINMAXINFO:
            // This message can arrive before the controls exist, when Folded_ is still false; the
            // test of Memo_ covers that time. Folded, the system's own minimum stays in force.
            if (!Folded_ && Memo_ != nullptr) {
                const SIZE minimum =
                    WindowSizeFor(form::kMinimumUnfoldedWidth, form::kMinimumUnfoldedHeight);
                auto* info = reinterpret_cast<MINMAXINFO*>(LParam);
                info->ptMinTrackSize.x = minimum.cx;
                info->ptMinTrackSize.y = minimum.cy;
            }
            return 0;
        // A read-only edit control asks for its colours with this message, just as a static
        // control does. The label therefore arrives here too and gets the default colours.
        case WM_CTLCOLORSTATIC:
            // The read-only memo keeps the look of a text box.
            if (reinterpret_cast<HWND>(LParam) == Memo_) {
                HDC dc = reinterpret_cast<HDC>(WParam);
                SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
                SetBkColor(dc, GetSysColor(COLOR_WINDOW));
                // A system colour brush belongs to the system and is not deleted.
                return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
            }
            break;
        case WM_COMMAND:
            // The button and Escape (through the dialog navigation) both
            // arrive as IDCANCEL.
            if (LOWORD(WParam) == IDCANCEL && HIWORD(WParam) == BN_CLICKED) {
                Notify([](TMainForm& Controller) { Controller.CancelButtonClick(); });
                return 0;
            }
            if (LOWORD(WParam) == kArrowId && HIWORD(WParam) == BN_CLICKED) {
                Notify([](TMainForm& Controller) { Controller.ExpanderArrowClick(); });
                return 0;
            }
            break;
        case WM_TIMER:
            if (WParam == kShutdownTimerId) {
                // A Win32 timer repeats until it is killed. Killing it before the handler makes it
                // fire once and leaves alone a timer that the handler starts anew; killing it
                // afterwards would stop that one.
                KillTimer(Window_, kShutdownTimerId);
                Notify([](TMainForm& Controller) { Controller.ShutdownTimerTimer(); });
                return 0;
            }
            break;
        case WM_CLOSE:
            // The frame, Alt+F4 and the system menu: the run is cancelled
            // first; closing is never refused.
            Notify([](TMainForm& Controller) { Controller.FormCloseQuery(); });
            // If the handler has already closed the window through CloseWindow, Window_ is null
            // here and the call just fails.
            DestroyWindow(Window_);
            return 0;
        case WM_DESTROY:
            // A window whose creation failed never ran the loop: the terminal
            // view that takes over must not find a quit waiting for it.
            if (Created_) {
                KillTimer(Window_, kShutdownTimerId);
                SetDialogWindow(nullptr);
                SetTaskbarWindow(nullptr);
                QuitMessageLoop();
            }
            return 0;
        case WM_NCDESTROY: {
            // This is the window's last message. The handle is copied because the default
            // procedure still needs it after the members are cleared; the null members then make
            // the setters skip their work.
            HWND window = Window_;
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            Window_ = Label_ = Bar_ = Memo_ = Button_ = Arrow_ = nullptr;
            return DefWindowProcW(window, Message, WParam, LParam);
        }
        default:
            break;
    }
    return DefWindowProcW(Window_, Message, WParam, LParam);
}

// The controls start with no size and get their places from Layout. A failure needs no cleanup
// here, since the children are destroyed together with the parent window.
bool Win32View::CreateControls() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    auto child = [&](DWORD ExStyle, const wchar_t* ClassName, const wchar_t* Text, DWORD Style,
                     int Id) {
        // For a child window the menu argument carries the control's id.
        return CreateWindowExW(ExStyle, ClassName, Text, WS_CHILD | WS_VISIBLE | Style, 0, 0, 0, 0,
                               Window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(Id)), instance,
                               nullptr);
    };
    // Created in the tab order (bar, memo, button); the label and the arrow
    // take no focus.
    Label_ = child(0, WC_STATICW, L"Verifying...", SS_LEFT | SS_NOPREFIX, kLabelId);
    Bar_ = child(0, PROGRESS_CLASSW, L"", PBS_SMOOTH, kBarId);
    Memo_ = child(WS_EX_CLIENTEDGE, WC_EDITW, L"",
                  WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_READONLY |
                      ES_AUTOVSCROLL | ES_AUTOHSCROLL,
                  kMemoId);
    Button_ = child(0, WC_BUTTONW, L"Cancel", WS_TABSTOP | BS_PUSHBUTTON, IDCANCEL);
    Arrow_ = CreateExpanderArrow(Window_, kArrowId);
    if (Label_ == nullptr || Bar_ == nullptr || Memo_ == nullptr || Button_ == nullptr ||
        Arrow_ == nullptr) {
        return false;
    }
    // The range is 0 to 100 until the controller calls SetBarRange.
    SendMessageW(Bar_, PBM_SETRANGE32, 0, 100);
    // A long log is never cut at the default limit of 32K characters.
    SendMessageW(Memo_, EM_SETLIMITTEXT, 0, 0);
    return true;
}

void Win32View::UpdateFont() {
    FontOwner font(CreateMessageFont(Dpi_));
    // The stock font stays outside the owner, because it is not ours to delete; Font_ is then
    // empty.
    HFONT use = font ? font.get() : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    for (HWND control : {Label_, Bar_, Memo_, Button_}) {
        if (control != nullptr) {
            SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(use), TRUE);
        }
    }
    // The controls use the new font before the old one is deleted.
    Font_ = std::move(font);
}

// MulDiv rounds to the nearest integer: at 144 DPI, 75 design pixels give 112.5 and so 113, and
// Unscale turns 113 (75.33) back into 75.
int Win32View::Scale(int Pixels) const {
    return MulDiv(Pixels, static_cast<int>(Dpi_), USER_DEFAULT_SCREEN_DPI);
}

int Win32View::Unscale(int Pixels) const {
    return MulDiv(Pixels, USER_DEFAULT_SCREEN_DPI, static_cast<int>(Dpi_));
}

void Win32View::Layout() {
    // WM_SIZE can arrive while the window is still being created, before there is anything to
    // place.
    if (Window_ == nullptr || Bar_ == nullptr) {
        return;
    }
    RECT client{};
    GetClientRect(Window_, &client);
    const int width = Unscale(client.right);
    const int height = Unscale(client.bottom);
    // PlaceControl works in design pixels, but Minimum is compared after scaling and so counts
    // screen pixels: a side scaled to 10 with a minimum of 16 becomes 16. A minimum of 0 still
    // turns a negative size into 0.
    auto place = [&](HWND Control, const form::TControl& Design, int Minimum) {
        const form::TRect r = form::PlaceControl(Design, width, height);
        MoveWindow(Control, Scale(r.Left), Scale(r.Top), std::max(Scale(r.Width), Minimum),
                   std::max(Scale(r.Height), Minimum), TRUE);
    };
    place(Bar_, form::kProgressBar, 0);
    place(Memo_, form::kEventLogMemo, 0);
    place(Button_, form::kCancelButton, 0);
    place(Arrow_, form::kExpanderArrow, form::kExpanderArrowMinimum);
    FitLabel();
}

// The label grows with its text, as a label sized to its caption does:
// "Downloading..." is wider than the designed "Verifying...".
void Win32View::FitLabel() {
    const int length = GetWindowTextLengthW(Label_);
    // GetWindowTextW also writes a terminating null, hence the extra character; the resize below
    // drops it again.
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    GetWindowTextW(Label_, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(length));
    SIZE extent{};
    if (HDC dc = GetDC(Label_); dc != nullptr) {
        // A new device context has the system's default font selected, so the label's own font is
        // put in to measure the text as it is drawn. The old one goes back before the release.
        HGDIOBJ old =
            SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(Label_, WM_GETFONT, 0, 0)));
        GetTextExtentPoint32W(dc, text.c_str(), length, &extent);
        SelectObject(dc, old);
        ReleaseDC(Label_, dc);
    }
    const form::TRect& r = form::kProgressLabel.Bounds;
    // The measured extent is already in screen pixels, so it is compared with the scaled design
    // size. The label never gets smaller than its design.
    MoveWindow(Label_, Scale(r.Left), Scale(r.Top), std::max<int>(Scale(r.Width), extent.cx),
               std::max<int>(Scale(r.Height), extent.cy), TRUE);
}

SIZE Win32View::WindowSizeFor(int ClientWidth, int ClientHeight) const {
    using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    static const auto adjustForDpi = User32Function<AdjustForDpiFn>("AdjustWindowRectExForDpi");
    // The adjustment grows this rectangle outwards, so its left and top turn negative and the size
    // is the difference of the edges. With a frame of 8 at the sides and bottom and 31 on top, 400
    // by 100 becomes (-8, -31, 408, 108), which is 416 by 139.
    RECT r{0, 0, Scale(ClientWidth), Scale(ClientHeight)};
    // Read from the window rather than taken from kStyle, because SetBorder changes the styles.
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(Window_, GWL_STYLE));
    const auto exStyle = static_cast<DWORD>(GetWindowLongPtrW(Window_, GWL_EXSTYLE));
    if (adjustForDpi == nullptr || !adjustForDpi(&r, style, FALSE, exStyle, Dpi_)) {
        AdjustWindowRectEx(&r, style, FALSE, exStyle);
    }
    return SIZE{r.right - r.left, r.bottom - r.top};
}

// Changing the styles does not by itself recompute the frame. A ResizeClient has to follow, as in
// SetFolded: it measures with the new styles and passes SWP_FRAMECHANGED.
void Win32View::SetBorder(bool Resizable) {
    auto style = GetWindowLongPtrW(Window_, GWL_STYLE);
    auto exStyle = GetWindowLongPtrW(Window_, GWL_EXSTYLE);
    if (Resizable) {
        style |= WS_THICKFRAME;
        exStyle &= ~static_cast<LONG_PTR>(WS_EX_DLGMODALFRAME);
    } else {
        style &= ~static_cast<LONG_PTR>(WS_THICKFRAME);
        exStyle |= WS_EX_DLGMODALFRAME;
    }
    SetWindowLongPtrW(Window_, GWL_STYLE, style);
    SetWindowLongPtrW(Window_, GWL_EXSTYLE, exStyle);
}

// The window keeps its top-left corner: a fold or an unfold changes the
// frame and the size, never the place of the title bar.
void Win32View::ResizeClient(int ClientWidth, int ClientHeight) {
    RECT bounds{};
    GetWindowRect(Window_, &bounds);
    const SIZE size = WindowSizeFor(ClientWidth, ClientHeight);
    SetWindowPos(Window_, nullptr, bounds.left, bounds.top, size.cx, size.cy,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

void Win32View::ShowMemoEnd() {
    const int length = GetWindowTextLengthW(Memo_);
    // Equal start and end select nothing and only move the caret, which the next message scrolls
    // into view.
    SendMessageW(Memo_, EM_SETSEL, static_cast<WPARAM>(length), static_cast<LPARAM>(length));
    SendMessageW(Memo_, EM_SCROLLCARET, 0, 0);
    ShowLineStarts();
}

void Win32View::ShowLineStarts() {
    SendMessageW(Memo_, WM_HSCROLL, SB_LEFT, 0);
}

// An event that comes before Attach is dropped. Standard exceptions end here, because they must
// not unwind through the system's frames that called the window procedure.
void Win32View::Notify(const std::function<void(TMainForm&)>& Handler) {
    if (Form_ == nullptr) {
        return;
    }
    try {
        Handler(*Form_);
    } catch (const std::exception& e) {
        Form_->ApplicationException(e);
    }
}

void Win32View::SetProgressLabel(const std::string& Text) {
    if (Label_ != nullptr) {
        SetWindowTextW(Label_, Widen(Text).c_str());
        FitLabel();
    }
}

void Win32View::SetBarMarquee(bool Marquee) {
    if (Bar_ == nullptr) {
        return;
    }
    // The bar obeys PBM_SETMARQUEE only while it has the marquee style, so the style is set before
    // starting and removed after stopping. The interval 0 selects the control's default speed.
    const auto style = GetWindowLongPtrW(Bar_, GWL_STYLE);
    if (Marquee) {
        SetWindowLongPtrW(Bar_, GWL_STYLE, style | PBS_MARQUEE);
        SendMessageW(Bar_, PBM_SETMARQUEE, TRUE, 0);
    } else {
        SendMessageW(Bar_, PBM_SETMARQUEE, FALSE, 0);
        SetWindowLongPtrW(Bar_, GWL_STYLE, style & ~static_cast<LONG_PTR>(PBS_MARQUEE));
    }
    // A style change alone does not repaint: the last marquee block would
    // stay on an empty bar.
    InvalidateRect(Bar_, nullptr, TRUE);
}

void Win32View::SetBarRange(std::int32_t Maximum) {
    if (Bar_ != nullptr) {
        SendMessageW(Bar_, PBM_SETRANGE32, 0, Maximum);
    }
}

void Win32View::SetBarPosition(std::int32_t Position) {
    if (Bar_ != nullptr) {
        SendMessageW(Bar_, PBM_SETPOS, static_cast<WPARAM>(Position), 0);
    }
}

void Win32View::SetButtonCaption(const std::string& Caption) {
    if (Button_ != nullptr) {
        SetWindowTextW(Button_, Widen(Caption).c_str());
    }
}

// Appended at the end, never by setting the whole text again: that would
// grow with the square of the log.
void Win32View::AppendLog(const std::string& Line) {
    if (Memo_ == nullptr) {
        return;
    }
    std::wstring text = MemoText(Line);
    // The line break goes in front of a new line, not behind it, so the memo does not end in an
    // empty line: "a" and then "b" give "a\r\nb".
    const int length = GetWindowTextLengthW(Memo_);
    if (length > 0) {
        text.insert(0, L"\r\n");
    }
    SendMessageW(Memo_, EM_SETSEL, static_cast<WPARAM>(length), static_cast<LPARAM>(length));
    // With an empty selection at the end, replacing it inserts the text there. This works on a
    // read-only memo, and FALSE keeps the insertion out of the undo buffer.
    SendMessageW(Memo_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    SendMessageW(Memo_, EM_SCROLLCARET, 0, 0);
    ShowLineStarts();
}

void Win32View::SetFolded(bool Folded) {
    if (Window_ == nullptr) {
        return;
    }
    // Set before the resize, because WM_GETMINMAXINFO reads it while the size changes: with the
    // old value, folding would be held at the unfolded minimum.
    Folded_ = Folded;
    if (Folded) {
        ShowWindow(Memo_, SW_HIDE);
        SetExpanderArrowDown(Arrow_, false);
        SetBorder(false);
        ResizeClient(form::kFoldedWidth, form::kFoldedHeight);
    } else {
        SetExpanderArrowDown(Arrow_, true);
        // The width is read while the old border is still in place. Unfolding keeps that width and
        // takes only the height from the design.
        RECT client{};
        GetClientRect(Window_, &client);
        SetBorder(true);
        ResizeClient(Unscale(client.right), form::kUnfoldedHeight);
        ShowWindow(Memo_, SW_SHOW);
        // Scrolling comes last, when the memo has its final size; lines may have been added while
        // it was hidden.
        ShowMemoEnd();
    }
}

void Win32View::SetTaskbarState(TTaskbarState State) {
    // The qualification is needed: inside the class the plain name means this method, which would
    // call itself without end.
    qeva::SetTaskbarState(State);
}

void Win32View::SetTaskbarValue(std::int64_t Completed, std::int64_t Total) {
    qeva::SetTaskbarValue(Completed, Total);
}

void Win32View::WriteEventLog(const std::string& Text, bool IsError) {
    Writer_(Text, IsError);
}

void Win32View::StartShutdownTimer(int IntervalMs) {
    if (Window_ != nullptr) {
        // Starting again while the timer runs replaces it and begins the interval anew, since the
        // id is the same.
        SetTimer(Window_, kShutdownTimerId, static_cast<UINT>(IntervalMs), nullptr);
    }
}

// Destroys the window directly instead of sending WM_CLOSE, so the controller does not get
// FormCloseQuery for a close it asked for. When this returns, Window_ is null and the message loop
// has been told to quit.
void Win32View::CloseWindow() {
    if (Window_ != nullptr) {
        DestroyWindow(Window_);
    }
}

}  // namespace qeva
