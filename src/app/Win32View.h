#pragma once

// Windows builds only: the launcher window as a Win32 top-level window with
// common controls, showing what the controller (TMainForm) tells it.
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "app/MainView.h"

namespace qeva {

class TMainForm;

class Win32View final : public IMainView {
  public:
    // Where the run's log goes; the system event log unless a test records it.
    using EventLogWriter = std::function<void(const std::string& Text, bool IsError)>;

    // Creates the window, hidden, with its controls. Raises an error that
    // gives the system's reason when the window class or the window cannot
    // be created.
    static std::unique_ptr<Win32View> Create(EventLogWriter Writer = {});
    ~Win32View() override;
    Win32View(const Win32View&) = delete;
    Win32View& operator=(const Win32View&) = delete;

    // The controller that receives the window's events; its handle-created
    // step runs now, since the window already exists.
    void Attach(TMainForm& Form);
    // Centred on the work area of its monitor.
    void Show();
    // Null once the window was destroyed.
    HWND Window() const { return Window_; }

    void SetProgressLabel(const std::string& Text) override;
    void SetBarMarquee(bool Marquee) override;
    void SetBarRange(std::int32_t Maximum) override;
    void SetBarPosition(std::int32_t Position) override;
    void SetButtonCaption(const std::string& Caption) override;
    void AppendLog(const std::string& Line) override;
    void SetFolded(bool Folded) override;
    void SetTaskbarState(TTaskbarState State) override;
    void SetTaskbarValue(std::int64_t Completed, std::int64_t Total) override;
    void WriteEventLog(const std::string& Text, bool IsError) override;
    void StartShutdownTimer(int IntervalMs) override;
    void CloseWindow() override;
    bool HasCloseButton() const override { return true; }

  private:
    struct FontDeleter {
        void operator()(HFONT Font) const { DeleteObject(Font); }
    };
    using FontOwner = std::unique_ptr<std::remove_pointer_t<HFONT>, FontDeleter>;

    explicit Win32View(EventLogWriter Writer);
    static LRESULT CALLBACK WindowProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam);
    LRESULT Handle(UINT Message, WPARAM WParam, LPARAM LParam);
    bool CreateControls();
    void UpdateFont();
    void Layout();
    void FitLabel();
    // The 96-DPI design pixels in the window's DPI, and back.
    int Scale(int Pixels) const;
    int Unscale(int Pixels) const;
    // The window size for a client size in design pixels, in the current style.
    SIZE WindowSizeFor(int ClientWidth, int ClientHeight) const;
    void SetBorder(bool Resizable);
    void ResizeClient(int ClientWidth, int ClientHeight);
    void ShowMemoEnd();
    // The caret at the end scrolls a long last line sideways; the lines are
    // read from their start.
    void ShowLineStarts();

    EventLogWriter Writer_;
    TMainForm* Form_ = nullptr;
    HWND Window_ = nullptr;
    HWND Label_ = nullptr;
    HWND Bar_ = nullptr;
    HWND Memo_ = nullptr;
    HWND Button_ = nullptr;
    HWND Arrow_ = nullptr;
    UINT Dpi_ = 96;
    // The shell's announcement of a (re)created taskbar button.
    UINT TaskbarButtonCreated_ = 0;
    bool Folded_ = false;
    // WM_CREATE completed: the window is the loop's and the taskbar's.
    bool Created_ = false;
    FontOwner Font_;
};

}  // namespace qeva
