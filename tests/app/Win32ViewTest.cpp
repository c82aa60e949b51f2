#include "app/Win32View.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "app/LaunchRun.h"
#include "app/MainForm.h"
#include "core/AsyncCallQueue.h"
#include "core/Logger.h"
#include "core/MainLoop.h"
#include "desktop/FakeTaskbarList.h"
#include "desktop/TaskbarList.h"
#include "support/TestHttpServer.h"
#include "support/TestSigning.h"
#include "support/TestSupport.h"
#include "util/WideText.h"

namespace qeva {
namespace {

namespace fs = std::filesystem;
using test::TScriptedResponse;

// What a user sees, read back from the system.
std::string TextOf(HWND Window) {
    const int length = GetWindowTextLengthW(Window);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    GetWindowTextW(Window, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(length));
    return Narrow(text);
}

HWND ChildOfClass(HWND Parent, const wchar_t* ClassName) {
    return FindWindowExW(Parent, nullptr, ClassName, nullptr);
}

bool HasStyle(HWND Window, LONG_PTR Style) {
    return (GetWindowLongPtrW(Window, GWL_STYLE) & Style) == Style;
}

SIZE ClientSize(HWND Window) {
    RECT r{};
    GetClientRect(Window, &r);
    return SIZE{r.right, r.bottom};
}

RECT BoundsInParent(HWND Control) {
    RECT r{};
    GetWindowRect(Control, &r);
    MapWindowPoints(HWND_DESKTOP, GetParent(Control), reinterpret_cast<POINT*>(&r), 2);
    return r;
}

LONG WindowTop(HWND Window) {
    RECT r{};
    GetWindowRect(Window, &r);
    return r.top;
}

// The window's 96-DPI design pixels in its DPI.
int Scaled(HWND Window, int Pixels) {
    HDC dc = GetDC(Window);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(Window, dc);
    return MulDiv(Pixels, dpi, 96);
}

// No marquee block or filled part left on the bar: its middle row is all of
// one colour.
bool BarLooksEmpty(HWND Bar) {
    UpdateWindow(Bar);
    RECT r{};
    GetClientRect(Bar, &r);
    HDC dc = GetDC(Bar);
    const int y = r.bottom / 2;
    const COLORREF empty = GetPixel(dc, r.right - 3, y);
    bool uniform = true;
    for (int x = 3; x < r.right - 3; ++x) {
        uniform = uniform && GetPixel(dc, x, y) == empty;
    }
    ReleaseDC(Bar, dc);
    return uniform;
}

// Dispatches window messages and runs the main-thread queue until `Done`
// holds; false after 20 s.
bool PumpUntil(const std::function<bool()>& Done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        MainQueue().ProcessPending();
        if (Done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

// Ends a message loop that would otherwise never end, so that a broken
// close path fails the test instead of hanging it.
void CALLBACK GiveUp(HWND, UINT, UINT_PTR, DWORD) {
    QuitMessageLoop();
}

struct Controls {
    HWND Label;
    HWND Bar;
    HWND Memo;
    HWND Button;
    HWND Arrow;
};

// The real window and controller on a run against a loopback server
// (LaunchRun); the event log is recorded instead of written.
class Win32ViewRun : public test::LaunchRun {
  protected:
    void SetUp() override {
        Log.TakeText();
        View_ = Win32View::Create([this](const std::string& Text, bool IsError) {
            Entries_.emplace_back(Text, IsError);
        });
        ASSERT_TRUE(View_);
        Window_ = View_->Window();
        C_ = Controls{ChildOfClass(Window_, L"Static"), ChildOfClass(Window_, PROGRESS_CLASSW),
                      ChildOfClass(Window_, L"Edit"), ChildOfClass(Window_, L"Button"),
                      ChildOfClass(Window_, L"QevaExpanderArrow")};
        ASSERT_TRUE(C_.Label && C_.Bar && C_.Memo && C_.Button && C_.Arrow);
    }

    void TearDown() override {
        Form_.reset();
        View_.reset();
        test::DrainQueue();
        PumpUntil([] { return true; });
        Log.TakeText();
    }

    void ServeDescriptor() { ServeDocument(false, {"out=application started"}); }

    void Start(const std::string& Location) {
        Form_ = std::make_unique<TMainForm>(*View_);
        View_->Attach(*Form_);
        Form_->StartRun(Location);
        View_->Show();
    }

    bool Ended() const { return Form_->State() == rsDone || Form_->State() == rsAborted; }

    std::string LogText() const {
        std::string text;
        for (const auto& line : Log.Lines()) {
            text += (text.empty() ? "" : "\r\n") + line;
        }
        return text;
    }

    void ClickArrow() {
        SendMessageW(C_.Arrow, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 2));
        SendMessageW(C_.Arrow, WM_LBUTTONUP, 0, MAKELPARAM(2, 2));
    }

    int S(int Pixels) const { return Scaled(Window_, Pixels); }

    std::vector<std::pair<std::string, bool>> Entries_;
    std::unique_ptr<Win32View> View_;
    std::unique_ptr<TMainForm> Form_;
    HWND Window_ = nullptr;
    Controls C_{};
};

TEST_F(Win32ViewRun, ARunShowsItsProgressAndTheWindowClosesItselfWhenDone) {
    PlaceApplication();
    AddFile("a.txt", "alpha");
    AddFile("lib/b.bin", std::string(100000, 'b'));
    ServeDescriptor();
    Start(Server_.Url("/launch.xml"));

    EXPECT_EQ(TextOf(Window_), "Qeva Launcher");
    EXPECT_EQ(TextOf(C_.Label), "Verifying...");
    EXPECT_TRUE(HasStyle(C_.Bar, PBS_MARQUEE | PBS_SMOOTH));
    EXPECT_EQ(TextOf(C_.Button), "Cancel");
    EXPECT_EQ(GetDlgCtrlID(C_.Button), IDCANCEL);
    EXPECT_FALSE(HasStyle(Window_, WS_THICKFRAME));
    EXPECT_EQ(ClientSize(Window_).cx, S(480));
    EXPECT_EQ(ClientSize(Window_).cy, S(112));
    EXPECT_FALSE(IsWindowVisible(C_.Memo));
    EXPECT_EQ(TextOf(C_.Memo).rfind("Qeva Launcher v" QEVA_VERSION " for ", 0), 0u);

    ASSERT_TRUE(PumpUntil([&] { return Ended(); }));
    ASSERT_EQ(Form_->State(), rsDone) << LogText();
    EXPECT_EQ(TextOf(C_.Label), "Finished.");
    EXPECT_EQ(TextOf(C_.Button), "Hide");
    EXPECT_FALSE(HasStyle(C_.Bar, PBS_MARQUEE));
    EXPECT_EQ(SendMessageW(C_.Bar, PBM_GETRANGE, FALSE, 0), 100005);
    EXPECT_EQ(SendMessageW(C_.Bar, PBM_GETPOS, 0, 0), 100005);
    // Every line, appended in order, UTF-8 made UTF-16 and back.
    EXPECT_EQ(TextOf(C_.Memo), LogText());

    // The shutdown timer closes the window; the run's log is then one
    // information entry.
    ASSERT_TRUE(PumpUntil([&] { return View_->Window() == nullptr; }));
    EXPECT_FALSE(IsWindow(Window_));
    Form_.reset();
    ASSERT_EQ(Entries_.size(), 1u);
    EXPECT_FALSE(Entries_[0].second);
}

TEST_F(Win32ViewRun, AFailureUnfoldsTheLogAndFoldingKeepsTheTopEdgeAndTheAnchors) {
    Start(Server_.Url("/missing.xml"));
    const LONG top = WindowTop(Window_);
    ASSERT_TRUE(PumpUntil([&] { return Ended(); }));
    EXPECT_EQ(TextOf(C_.Label), "Failed.");
    EXPECT_EQ(TextOf(C_.Button), "Close");
    EXPECT_FALSE(HasStyle(C_.Bar, PBS_MARQUEE));
    EXPECT_EQ(SendMessageW(C_.Bar, PBM_GETPOS, 0, 0), 0);
    EXPECT_TRUE(BarLooksEmpty(C_.Bar));
    EXPECT_TRUE(HasStyle(Window_, WS_THICKFRAME));
    EXPECT_EQ(ClientSize(Window_).cx, S(480));
    EXPECT_EQ(ClientSize(Window_).cy, S(280));
    EXPECT_EQ(WindowTop(Window_), top);
    EXPECT_TRUE(IsWindowVisible(C_.Memo));
    // The failure's error entry holds the log so far: the memo shows the same.
    ASSERT_EQ(Entries_.size(), 1u);
    EXPECT_TRUE(Entries_[0].second);
    EXPECT_EQ(TextOf(C_.Memo) + "\r\n", Entries_[0].first);

    // The user makes the window larger: the bar and the memo stretch, the
    // button keeps to the bottom right corner.
    RECT bounds{};
    GetWindowRect(Window_, &bounds);
    SetWindowPos(Window_, nullptr, 0, 0, bounds.right - bounds.left + S(100),
                 bounds.bottom - bounds.top + S(60), SWP_NOMOVE | SWP_NOZORDER);
    const SIZE client = ClientSize(Window_);
    EXPECT_EQ(client.cx, S(580));
    const RECT button = BoundsInParent(C_.Button);
    EXPECT_EQ(button.right, client.cx - S(16));
    EXPECT_EQ(button.bottom, client.cy - S(15));
    EXPECT_EQ(BoundsInParent(C_.Memo).right, client.cx - S(16));
    EXPECT_EQ(BoundsInParent(C_.Memo).bottom, client.cy - S(56));
    EXPECT_EQ(BoundsInParent(C_.Bar).right, client.cx - S(16));

    // Folding restores the fixed border and 480 by 112, whatever the user
    // did, and the top edge stays in both directions.
    ClickArrow();
    EXPECT_FALSE(HasStyle(Window_, WS_THICKFRAME));
    EXPECT_EQ(ClientSize(Window_).cx, S(480));
    EXPECT_EQ(ClientSize(Window_).cy, S(112));
    EXPECT_FALSE(IsWindowVisible(C_.Memo));
    EXPECT_EQ(WindowTop(Window_), top);
    ClickArrow();
    EXPECT_TRUE(HasStyle(Window_, WS_THICKFRAME));
    EXPECT_EQ(ClientSize(Window_).cy, S(280));
    EXPECT_EQ(WindowTop(Window_), top);
}

// The shell announces a new taskbar button (after Explorer restarted): the
// window's progress is shown on it again.
TEST_F(Win32ViewRun, ANewTaskbarButtonGetsTheProgressAgain) {
    test::FakeTaskbarList list;
    TTaskbarListSession session(&list);
    Start(Server_.Url("/missing.xml"));
    ASSERT_TRUE(PumpUntil([&] { return Ended(); }));
    list.States.clear();
    SendMessageW(Window_, RegisterWindowMessageW(L"TaskbarButtonCreated"), 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return !list.States.empty(); }));
    EXPECT_EQ(list.States.back().Flag, TBPF_ERROR);
    EXPECT_EQ(list.States.back().Window, Window_);
}

// Escape, the frame's close and the button all cancel a run in progress
// once and close the window, which ends the message loop.
TEST(Win32ViewClose, EveryWayOfClosingCancelsTheRunOnce) {
    struct Case {
        const char* Name;
        std::function<void(HWND Window, HWND Button)> Close;
    };
    const Case cases[] = {
        {"Escape", [](HWND, HWND Button) { PostMessageW(Button, WM_KEYDOWN, VK_ESCAPE, 0); }},
        {"WM_CLOSE", [](HWND Window, HWND) { PostMessageW(Window, WM_CLOSE, 0, 0); }},
        {"button", [](HWND, HWND Button) { PostMessageW(Button, BM_CLICK, 0, 0); }},
    };
    for (const auto& c : cases) {
        Log.TakeText();
        test::TempDir dir;
        const fs::path destination = dir.Path() / "app";
        test::TestHttpServer server;
        // A file whose transfer never ends: the run stays at "Verifying..."
        // until it is cancelled.
        server.On("/files/slow.bin", TScriptedResponse::StallAfter(0));
        server.On("/launch.xml", [&](const test::TRecordedRequest& Request) {
            return TScriptedResponse::Ok(test::SignDocumentForTests(
                "<qeva-launch-descriptor version=\"1.0\" app=\"demo\" base=\"" +
                server.Url("/files") + "\" destination=\"" + destination.string() + "\" nonce=\"" +
                Request.Header("Qeva-Nonce") + "\">\n  <file name=\"slow.bin\" size=\"1\" sha1=\"" +
                test::Sha1Hex("x") +
                "\"/>\n  <launch path=\"/app.exe\"/>\n  <signature value=\"\"/>\n"
                "</qeva-launch-descriptor>\n"));
        });
        std::vector<std::pair<std::string, bool>> entries;
        auto view = Win32View::Create(
            [&](const std::string& Text, bool IsError) { entries.emplace_back(Text, IsError); });
        ASSERT_TRUE(view);
        {
            TMainForm form(*view);
            view->Attach(form);
            form.StartRun(server.Url("/launch.xml"));
            view->Show();
            ASSERT_TRUE(PumpUntil([&] { return server.Requests().size() == 2; }));

            HWND window = view->Window();
            c.Close(window, ChildOfClass(window, L"Button"));
            const UINT_PTR guard = SetTimer(nullptr, 0, 20000, GiveUp);
            RunMessageLoop();
            KillTimer(nullptr, guard);

            EXPECT_EQ(view->Window(), nullptr) << c.Name;
            EXPECT_EQ(form.State(), rsAborted) << c.Name;
        }
        // The entry waits for the downloader's last word, at the latest
        // until the controller goes.
        ASSERT_EQ(entries.size(), 1u) << c.Name;
        EXPECT_TRUE(entries[0].second) << c.Name;
        EXPECT_NE(entries[0].first.find("Cancelled by the User.\r\n"), std::string::npos)
            << c.Name << ": " << entries[0].first;
    }
    test::DrainQueue();
    Log.TakeText();
}

// The window class carries the program's icon (this test program links the
// launcher's icon resource) at the system's sizes: the large one for the
// taskbar and Alt+Tab, the small one for the title bar.
TEST(Win32ViewIcon, TheWindowShowsTheProgramsIconAtTheSystemsSizes) {
    const auto view = Win32View::Create([](const std::string&, bool) {});
    ASSERT_TRUE(view);
    const auto width = [](HICON Icon) {
        ICONINFO info{};
        if (!GetIconInfo(Icon, &info)) {
            return 0;
        }
        BITMAP bitmap{};
        GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof(bitmap),
                   &bitmap);
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
        return static_cast<int>(bitmap.bmWidth);
    };
    const HICON generic = LoadIconW(nullptr, IDI_APPLICATION);
    struct Case {
        int index;
        int sizeMetric;
    };
    const Case cases[] = {{GCLP_HICON, SM_CXICON}, {GCLP_HICONSM, SM_CXSMICON}};
    for (const auto& c : cases) {
        const auto icon = reinterpret_cast<HICON>(GetClassLongPtrW(view->Window(), c.index));
        ASSERT_NE(icon, nullptr) << c.index;
        EXPECT_NE(icon, generic) << c.index;
        EXPECT_EQ(width(icon), GetSystemMetrics(c.sizeMetric)) << c.index;
    }
}

}  // namespace
}  // namespace qeva
