#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/MainView.h"
#include "app/ViewEvent.h"

namespace qeva {

// Starts GTK for the launcher's window; false when it cannot open the
// display.
bool OpenGtk();

// A GLib source on a descriptor that the main thread's queue makes readable
// when a worker posts, so that the loop sleeps until then; OnReady drains the
// queue.
class GlibQueueSource {
  public:
    GlibQueueSource(int Descriptor, std::function<void()> OnReady);
    ~GlibQueueSource();
    GlibQueueSource(const GlibQueueSource&) = delete;
    GlibQueueSource& operator=(const GlibQueueSource&) = delete;

  private:
    static gboolean Ready(gint Fd, GIOCondition Condition, gpointer Self);

    std::function<void()> OnReady_;
    guint SourceId_ = 0;
};

// The launcher window on Linux desktops, drawn by GTK 3: the same controls,
// layout and fold rules as the Windows window, in GTK's logical pixels. Built
// hidden once GTK runs (OpenGtk); what the controller said before that is
// replayed into it by the recording view. Main thread only.
class GtkView final : public IMainView {
  public:
    using TEventLogWriter = std::function<void(const std::string& Text, bool IsError)>;
    // The window's events, for the controller (DispatchViewEvent).
    using TEventSink = std::function<void(TViewEvent Event)>;

    GtkView(TEventSink OnEvent, TEventLogWriter EventLogWriter);
    ~GtkView() override;
    GtkView(const GtkView&) = delete;
    GtkView& operator=(const GtkView&) = delete;

    // Runs once the window is gone, however it was closed.
    void SetOnClosed(std::function<void()> OnClosed) { OnClosed_ = std::move(OnClosed); }
    // Shows the window, centred on the screen.
    void Show();
    bool Closed() const { return Closed_; }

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
    bool HasCloseButton() const override;

    // The widgets, for reading back what the user sees. Valid from Show
    // until the window is closed.
    GtkWindow* Window() const { return GTK_WINDOW(Window_); }
    GtkLabel* ProgressLabel() const { return GTK_LABEL(ProgressLabel_); }
    GtkProgressBar* ProgressBar() const { return GTK_PROGRESS_BAR(ProgressBar_); }
    GtkButton* CancelButton() const { return GTK_BUTTON(CancelButton_); }
    GtkWidget* ExpanderArrow() const { return ExpanderArrow_; }
    // Null until the log is first unfolded: a text view lays out every
    // line it holds, even hidden, and a run may log tens of thousands.
    GtkTextView* EventLogMemo() const { return GTK_TEXT_VIEW(EventLogMemo_); }
    // The memo's lines, kept from the start.
    GtkTextBuffer* LogBuffer() const { return LogBuffer_; }
    // The memo's scrolling frame: shown when the log is unfolded.
    GtkWidget* MemoFrame() const { return MemoFrame_; }
    // GTK has no getter for a bar's activity mode: true while the view
    // pulses the bar.
    bool Pulsing() const { return PulseId_ != 0; }

  private:
    static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer Self);
    static void OnDestroy(GtkWidget*, gpointer Self);
    static void OnRealize(GtkWidget*, gpointer Self);
    static gboolean OnKeyPress(GtkWidget*, GdkEventKey* Event, gpointer Self);
    static void OnButtonClicked(GtkButton*, gpointer Self);
    static gboolean OnArrowPress(GtkWidget*, GdkEventButton* Event, gpointer Self);
    static gboolean OnArrowDraw(GtkWidget* Widget, cairo_t* Cairo, gpointer Self);
    static void OnArrowRealize(GtkWidget* Widget, gpointer Self);
    static void OnLayoutAllocate(GtkWidget*, GdkRectangle* Allocation, gpointer Self);
    static void OnMemoExtentChanged(GtkAdjustment* Down, gpointer Self);
    static gboolean OnPulse(gpointer Self);
    static gboolean OnShutdownTimer(gpointer Self);

    void Build();
    bool Shown() const { return !Closed_; }
    void Layout(int ClientWidth, int ClientHeight);
    void ShowFraction();
    void ShowLastLine();
    void StopPulse();
    void MakeMemo();
    void PutCaretAtEnd();

    TEventSink OnEvent_;
    TEventLogWriter EventLogWriter_;
    std::function<void()> OnClosed_;

    // A reference of ours, released in the destructor.
    GtkWidget* Window_ = nullptr;
    GtkWidget* Layout_ = nullptr;
    GtkWidget* ProgressLabel_ = nullptr;
    GtkWidget* ProgressBar_ = nullptr;
    GtkWidget* CancelButton_ = nullptr;
    GtkWidget* ExpanderArrow_ = nullptr;
    GtkWidget* MemoFrame_ = nullptr;
    GtkWidget* EventLogMemo_ = nullptr;
    // Ours, released in the destructor; the memo holds a reference too.
    GtkTextBuffer* LogBuffer_ = nullptr;

    // What the arrow and the bar draw.
    bool Folded_ = false;
    bool Closed_ = false;
    bool Marquee_ = false;
    std::int32_t Maximum_ = 100;
    std::int32_t Position_ = 0;
    guint PulseId_ = 0;
    guint ShutdownId_ = 0;
};

}  // namespace qeva
