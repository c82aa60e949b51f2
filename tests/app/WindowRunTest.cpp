#include "app/WindowRun_win32.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/Logger.h"
#include "support/TestSupport.h"
#include "util/WideText.h"

namespace qeva {
namespace {

// What the message box showed, read from its controls while it was up; the
// box is then answered as the user would.
std::wstring g_boxTitle;
std::vector<std::wstring> g_boxTexts;

std::wstring TextOf(HWND Window) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(Window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextW(Window, text.data(), static_cast<int>(text.size()))));
    return text;
}

BOOL CALLBACK ReadChild(HWND Child, LPARAM) {
    g_boxTexts.push_back(TextOf(Child));
    return TRUE;
}

// A thread timer: the message box's own loop runs it.
void CALLBACK AnswerTheBox(HWND, UINT, UINT_PTR Timer, DWORD) {
    HWND box = FindWindowW(L"#32770", nullptr);
    if (box == nullptr || GetWindowThreadProcessId(box, nullptr) != GetCurrentThreadId()) {
        return;
    }
    KillTimer(nullptr, Timer);
    g_boxTitle = TextOf(box);
    EnumChildWindows(box, ReadChild, 0);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
}

bool AnyTextHas(const std::vector<std::wstring>& Texts, const std::wstring& Part) {
    for (const auto& text : Texts) {
        if (text.find(Part) != std::wstring::npos) {
            return true;
        }
    }
    return false;
}

// A program without a console has no terminal to fall back to: a window that
// cannot be made fails the run in a message box with the reason, and in an
// error entry; nothing is fetched or started.
TEST(Win32WindowRun, AWindowThatCannotBeMadeFailsVisiblyWithTheReason) {
    Log.TakeText();
    const std::string reason = "Cannot create the window: Not enough memory (error 8)";
    std::vector<std::pair<std::string, bool>> entries;
    TWin32WindowHooks hooks = DefaultWin32WindowHooks();
    hooks.CreateView = [&reason]() -> std::unique_ptr<Win32View> {
        throw std::runtime_error(reason);
    };
    hooks.WriteEventLog = [&entries](const std::string& Text, bool IsError) {
        entries.emplace_back(Text, IsError);
    };
    g_boxTitle.clear();
    g_boxTexts.clear();
    const UINT_PTR timer = SetTimer(nullptr, 0, 50, AnswerTheBox);

    EXPECT_EQ(RunInWin32Window("qeva-launcher://127.0.0.1:9/app", {}, hooks), 1);
    KillTimer(nullptr, timer);

    EXPECT_EQ(g_boxTitle, L"Qeva Launcher");
    EXPECT_TRUE(AnyTextHas(g_boxTexts, Widen(reason)))
        << Narrow(g_boxTexts.empty() ? L"" : g_boxTexts.front());
    EXPECT_TRUE(AnyTextHas(g_boxTexts, L"qeva-launcher://127.0.0.1:9/app"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].second);
    EXPECT_NE(entries[0].first.find("FATAL: The window cannot be shown: " + reason + "\r\n"),
              std::string::npos)
        << entries[0].first;
    test::DrainQueue();
    Log.TakeText();
}

}  // namespace
}  // namespace qeva
