#include "app/GtkView.h"

#include <glib-unix.h>

#include <algorithm>
#include <exception>

#include "app/ConsoleView.h"
#include "app/FormLayout.h"
#include "app/MainForm.h"
#include "core/AsyncCallQueue.h"
#include "core/Logger.h"
#include "desktop/Taskbar.h"

namespace qeva {

namespace {

constexpr guint kPulseIntervalMs = 100;
constexpr int kMemoMargin = 4;

// The controller's texts are UTF-8, but a log line may carry bytes from a
// server or a file name that GTK would refuse.
std::string ValidUtf8(const std::string& Text) {
    g_autofree char* valid = g_utf8_make_valid(Text.data(), static_cast<gssize>(Text.size()));
    return valid;
}

// A control of the design whose own size differs from the design's: the
// edges it is anchored to keep their design distance.
form::TRect PlaceSized(const form::TControl& Control, int Width, int Height, int ClientWidth,
                       int ClientHeight) {
    form::TControl sized = Control;
    if (Control.Anchors.Right && !Control.Anchors.Left) {
        sized.Bounds.Left += Control.Bounds.Width - Width;
    }
    if (Control.Anchors.Bottom && !Control.Anchors.Top) {
        sized.Bounds.Top += Control.Bounds.Height - Height;
    }
    sized.Bounds.Width = Width;
    sized.Bounds.Height = Height;
    return form::PlaceControl(sized, ClientWidth, ClientHeight);
}

// Children of a layout get their requisition; an anchored control gets its
// place in the client area instead, never less than the theme's minimum.
void Place(GtkWidget* Child, const form::TRect& Rect) {
    if (!gtk_widget_get_visible(Child)) {
        return;
    }
    GtkRequisition minimum;
    gtk_widget_get_preferred_size(Child, &minimum, nullptr);
    GtkAllocation allocation{Rect.Left, Rect.Top, std::max(Rect.Width, minimum.width),
                             std::max(Rect.Height, minimum.height)};
    gtk_widget_size_allocate(Child, &allocation);
}

}  // namespace

GlibQueueSource::GlibQueueSource() {
    SourceId_ = g_unix_fd_add(Wake_.Descriptor(), G_IO_IN, &GlibQueueSource::Drain, this);
}

GlibQueueSource::~GlibQueueSource() {
    g_source_remove(SourceId_);
}

gboolean GlibQueueSource::Drain(gint, GIOCondition, gpointer Self) {
    static_cast<GlibQueueSource*>(Self)->Wake_.Clear();
    // Nothing may unwind into GLib's C frames.
    try {
        MainQueue().ProcessPending();
    } catch (const std::exception& e) {
        Log.Add(std::string("Unhandled Exception: ") + e.what());
    }
    return G_SOURCE_CONTINUE;
}

GtkView::GtkView(TEventLogWriter EventLogWriter) : EventLogWriter_(std::move(EventLogWriter)) {}

bool GtkView::Open() {
    // The docks match the window to the desktop entry by this name.
    g_set_prgname("qeva-launcher");
    if (!gtk_init_check(nullptr, nullptr)) {
        return false;
    }
    // GLib warns when it is set twice (a second window in one process).
    if (g_strcmp0(g_get_application_name(), "Qeva Launcher") != 0) {
        g_set_application_name("Qeva Launcher");
    }
    return true;
}

void GtkView::UseTerminal() {
    Terminal_ = std::make_unique<ConsoleView>();
    if (Form_ != nullptr) {
        Terminal_->Attach(*Form_);
    }
    for (const auto& line : PendingLines_) {
        Terminal_->AppendLog(line);
    }
    PendingLines_.clear();
    Terminal_->SetProgressLabel(Label_);
    Terminal_->SetBarRange(Maximum_);
    Terminal_->SetBarPosition(Position_);
    Terminal_->SetBarMarquee(Marquee_);
    if (PendingShutdownMs_ >= 0) {
        Terminal_->StartShutdownTimer(PendingShutdownMs_);
    }
}

void GtkView::Build() {
    Window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Held until the view goes: the widgets' pointers stay valid for the
    // destructor even after GTK destroyed the window.
    g_object_ref(Window_);
    gtk_window_set_title(GTK_WINDOW(Window_), "Qeva Launcher");
    gtk_window_set_icon_name(GTK_WINDOW(Window_), "qeva-launcher");  // the package's hicolor icon
    gtk_widget_add_events(Window_, GDK_KEY_PRESS_MASK);

    // A layout's own size does not follow its children, so the window can
    // shrink while the anchored controls are placed by hand (Layout, after
    // each allocation of the layout).
    Layout_ = gtk_layout_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(Window_), Layout_);

    ProgressLabel_ = gtk_label_new("Verifying...");
    gtk_layout_put(GTK_LAYOUT(Layout_), ProgressLabel_, form::kProgressLabel.Bounds.Left,
                   form::kProgressLabel.Bounds.Top);

    ProgressBar_ = gtk_progress_bar_new();
    gtk_widget_set_size_request(ProgressBar_, -1, form::kProgressBar.Bounds.Height);
    gtk_layout_put(GTK_LAYOUT(Layout_), ProgressBar_, form::kProgressBar.Bounds.Left,
                   form::kProgressBar.Bounds.Top);

    ExpanderArrow_ = gtk_drawing_area_new();
    gtk_widget_set_size_request(ExpanderArrow_, form::kExpanderArrowMinimum,
                                form::kExpanderArrowMinimum);
    gtk_widget_add_events(ExpanderArrow_, GDK_BUTTON_PRESS_MASK);
    gtk_style_context_add_class(gtk_widget_get_style_context(ExpanderArrow_), "dim-label");
    gtk_layout_put(GTK_LAYOUT(Layout_), ExpanderArrow_, form::kExpanderArrow.Bounds.Left,
                   form::kExpanderArrow.Bounds.Top);

    // Put before the button: the focus moves from the memo to the button.
    MemoFrame_ = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(MemoFrame_), GTK_SHADOW_IN);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(MemoFrame_), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    // The memo itself is made when the log is first unfolded (MakeMemo).
    LogBuffer_ = gtk_text_buffer_new(nullptr);
    g_signal_connect(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(MemoFrame_)),
                     "changed", G_CALLBACK(&GtkView::OnMemoExtentChanged), this);
    gtk_layout_put(GTK_LAYOUT(Layout_), MemoFrame_, form::kEventLogMemo.Bounds.Left,
                   form::kEventLogMemo.Bounds.Top);

    CancelButton_ = gtk_button_new_with_label("Cancel");
    gtk_layout_put(GTK_LAYOUT(Layout_), CancelButton_, form::kCancelButton.Bounds.Left,
                   form::kCancelButton.Bounds.Top);

    gtk_widget_show(Layout_);
    gtk_widget_show(ProgressLabel_);
    gtk_widget_show(ProgressBar_);
    gtk_widget_show(ExpanderArrow_);
    gtk_widget_show(CancelButton_);

    g_signal_connect(Window_, "delete-event", G_CALLBACK(&GtkView::OnDeleteEvent), this);
    g_signal_connect(Window_, "destroy", G_CALLBACK(&GtkView::OnDestroy), this);
    g_signal_connect(Window_, "realize", G_CALLBACK(&GtkView::OnRealize), this);
    g_signal_connect(Window_, "key-press-event", G_CALLBACK(&GtkView::OnKeyPress), this);
    g_signal_connect(CancelButton_, "clicked", G_CALLBACK(&GtkView::OnButtonClicked), this);
    g_signal_connect(ExpanderArrow_, "button-press-event", G_CALLBACK(&GtkView::OnArrowPress),
                     this);
    g_signal_connect(ExpanderArrow_, "draw", G_CALLBACK(&GtkView::OnArrowDraw), this);
    g_signal_connect(ExpanderArrow_, "realize", G_CALLBACK(&GtkView::OnArrowRealize), this);
    g_signal_connect(Layout_, "size-allocate", G_CALLBACK(&GtkView::OnLayoutAllocate), this);
}

GtkView::~GtkView() {
    if (Window_ == nullptr) {
        return;
    }
    StopPulse();
    if (ShutdownId_ != 0) {
        g_source_remove(ShutdownId_);
    }
    // No handler may reach a view that is gone.
    g_signal_handlers_disconnect_by_data(Window_, this);
    if (!Closed_) {
        g_signal_handlers_disconnect_by_data(
            gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(MemoFrame_)), this);
        gtk_widget_destroy(Window_);
    }
    g_object_unref(Window_);
    g_object_unref(LogBuffer_);
}

void GtkView::MakeMemo() {
    if (EventLogMemo_ != nullptr) {
        return;
    }
    EventLogMemo_ = gtk_text_view_new_with_buffer(LogBuffer_);
    gtk_text_view_set_editable(GTK_TEXT_VIEW(EventLogMemo_), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(EventLogMemo_), GTK_WRAP_NONE);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(EventLogMemo_), kMemoMargin);
    gtk_text_view_set_right_margin(GTK_TEXT_VIEW(EventLogMemo_), kMemoMargin);
    gtk_container_add(GTK_CONTAINER(MemoFrame_), EventLogMemo_);
    gtk_widget_show(EventLogMemo_);
}

void GtkView::Show() {
    if (Window_ == nullptr && !Closed_ && !Terminal_) {
        Build();
        // What the controller told the view before there were widgets.
        std::vector<std::string> lines;
        lines.swap(PendingLines_);
        for (const auto& line : lines) {
            AppendLog(line);
        }
        SetProgressLabel(Label_);
        SetButtonCaption(Caption_);
        SetBarMarquee(Marquee_);
        SetFolded(Folded_);
        if (PendingShutdownMs_ >= 0) {
            StartShutdownTimer(PendingShutdownMs_);
        }
    }
    if (!Shown()) {
        return;
    }
    gtk_window_set_position(GTK_WINDOW(Window_), GTK_WIN_POS_CENTER);
    gtk_widget_show(Window_);
}

void GtkView::Dispatch(const std::function<void(TMainForm&)>& Handler) {
    if (Form_ == nullptr) {
        return;
    }
    try {
        Handler(*Form_);
    } catch (const std::exception& e) {
        Form_->ApplicationException(e);
    }
}

gboolean GtkView::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer Self) {
    // Closing is always allowed; a run still in progress is cancelled first.
    static_cast<GtkView*>(Self)->Dispatch([](TMainForm& Form) { Form.FormCloseQuery(); });
    return FALSE;
}

void GtkView::OnDestroy(GtkWidget*, gpointer Self) {
    auto* view = static_cast<GtkView*>(Self);
    view->Closed_ = true;
    view->StopPulse();
    if (view->OnClosed_) {
        view->OnClosed_();
    }
}

void GtkView::OnRealize(GtkWidget*, gpointer Self) {
    static_cast<GtkView*>(Self)->Dispatch([](TMainForm& Form) { Form.HandleCreated(); });
}

gboolean GtkView::OnKeyPress(GtkWidget*, GdkEventKey* Event, gpointer Self) {
    // Escape is the button, whatever it reads.
    if (Event->keyval != GDK_KEY_Escape) {
        return FALSE;
    }
    gtk_button_clicked(static_cast<GtkView*>(Self)->CancelButton());
    return TRUE;
}

void GtkView::OnButtonClicked(GtkButton*, gpointer Self) {
    static_cast<GtkView*>(Self)->Dispatch([](TMainForm& Form) { Form.CancelButtonClick(); });
}

gboolean GtkView::OnArrowPress(GtkWidget*, GdkEventButton* Event, gpointer Self) {
    if (Event->type != GDK_BUTTON_PRESS || Event->button != GDK_BUTTON_PRIMARY) {
        return FALSE;
    }
    static_cast<GtkView*>(Self)->Dispatch([](TMainForm& Form) { Form.ExpanderArrowClick(); });
    return TRUE;
}

gboolean GtkView::OnArrowDraw(GtkWidget* Widget, cairo_t* Cairo, gpointer Self) {
    const auto* view = static_cast<GtkView*>(Self);
    const double width = gtk_widget_get_allocated_width(Widget);
    const double height = gtk_widget_get_allocated_height(Widget);
    // The theme's dimmed text colour, as the design's grey text.
    GdkRGBA colour;
    GtkStyleContext* style = gtk_widget_get_style_context(Widget);
    gtk_style_context_get_color(style, gtk_style_context_get_state(style), &colour);
    gdk_cairo_set_source_rgba(Cairo, &colour);
    cairo_set_antialias(Cairo, CAIRO_ANTIALIAS_DEFAULT);
    const double size = std::min(width, height);
    const double left = (width - size) / 2;
    const double top = (height - size) / 2;
    if (view->Folded_) {
        // Points right: the log can be unfolded.
        cairo_move_to(Cairo, left + size * 0.25, top);
        cairo_line_to(Cairo, left + size * 0.75, top + size / 2);
        cairo_line_to(Cairo, left + size * 0.25, top + size);
    } else {
        cairo_move_to(Cairo, left, top + size * 0.25);
        cairo_line_to(Cairo, left + size, top + size * 0.25);
        cairo_line_to(Cairo, left + size / 2, top + size * 0.75);
    }
    cairo_close_path(Cairo);
    cairo_fill(Cairo);
    return TRUE;
}

void GtkView::OnArrowRealize(GtkWidget* Widget, gpointer) {
    GdkDisplay* display = gtk_widget_get_display(Widget);
    g_autoptr(GdkCursor) hand = gdk_cursor_new_from_name(display, "pointer");
    gdk_window_set_cursor(gtk_widget_get_window(Widget), hand);
}

void GtkView::OnLayoutAllocate(GtkWidget*, GdkRectangle* Allocation, gpointer Self) {
    static_cast<GtkView*>(Self)->Layout(Allocation->width, Allocation->height);
}

void GtkView::Layout(int ClientWidth, int ClientHeight) {
    // The label keeps the width of its text, which the design's 69 pixels
    // would cut in most fonts.
    GtkRequisition label;
    gtk_widget_get_preferred_size(ProgressLabel_, nullptr, &label);
    form::TRect labelPlace = form::PlaceControl(form::kProgressLabel, ClientWidth, ClientHeight);
    labelPlace.Width = label.width;
    Place(ProgressLabel_, labelPlace);
    Place(ProgressBar_, form::PlaceControl(form::kProgressBar, ClientWidth, ClientHeight));
    Place(ExpanderArrow_, form::PlaceControl(form::kExpanderArrow, ClientWidth, ClientHeight));
    Place(MemoFrame_, form::PlaceControl(form::kEventLogMemo, ClientWidth, ClientHeight));
    // The button keeps its distance to the bottom right corner also where
    // the theme makes it larger than the design.
    GtkRequisition button;
    gtk_widget_get_preferred_size(CancelButton_, &button, nullptr);
    Place(CancelButton_,
          PlaceSized(form::kCancelButton, std::max(form::kCancelButton.Bounds.Width, button.width),
                     std::max(form::kCancelButton.Bounds.Height, button.height), ClientWidth,
                     ClientHeight));
}

void GtkView::SetProgressLabel(const std::string& Text) {
    Label_ = Text;
    if (Terminal_) {
        Terminal_->SetProgressLabel(Text);
    } else if (Shown()) {
        gtk_label_set_text(ProgressLabel(), ValidUtf8(Text).c_str());
    }
}

void GtkView::SetBarMarquee(bool Marquee) {
    Marquee_ = Marquee;
    if (Terminal_) {
        Terminal_->SetBarMarquee(Marquee);
        return;
    }
    if (!Shown()) {
        return;
    }
    if (!Marquee) {
        StopPulse();
        ShowFraction();
    } else if (PulseId_ == 0) {
        gtk_progress_bar_pulse(ProgressBar());
        PulseId_ = g_timeout_add(kPulseIntervalMs, &GtkView::OnPulse, this);
    }
}

gboolean GtkView::OnPulse(gpointer Self) {
    gtk_progress_bar_pulse(static_cast<GtkView*>(Self)->ProgressBar());
    return G_SOURCE_CONTINUE;
}

void GtkView::StopPulse() {
    if (PulseId_ != 0) {
        g_source_remove(PulseId_);
        PulseId_ = 0;
    }
}

void GtkView::SetBarRange(std::int32_t Maximum) {
    Maximum_ = Maximum;
    if (Terminal_) {
        Terminal_->SetBarRange(Maximum);
    }
    ShowFraction();
}

void GtkView::SetBarPosition(std::int32_t Position) {
    Position_ = Position;
    if (Terminal_) {
        Terminal_->SetBarPosition(Position);
    }
    ShowFraction();
}

void GtkView::ShowFraction() {
    if (!Shown() || Marquee_) {
        return;
    }
    const double fraction =
        Maximum_ > 0 ? std::clamp(static_cast<double>(Position_) / Maximum_, 0.0, 1.0) : 0.0;
    gtk_progress_bar_set_fraction(ProgressBar(), fraction);
}

void GtkView::SetButtonCaption(const std::string& Caption) {
    Caption_ = Caption;
    if (Shown()) {
        gtk_button_set_label(CancelButton(), ValidUtf8(Caption).c_str());
    }
}

void GtkView::AppendLog(const std::string& Line) {
    if (Terminal_) {
        Terminal_->AppendLog(Line);
        return;
    }
    if (Window_ == nullptr) {
        PendingLines_.push_back(Line);
        return;
    }
    if (Closed_) {
        return;
    }
    // A caret at the end, with nothing selected, stays there by itself: the
    // insert marks keep to the right of text inserted at them. Placing it
    // again makes GTK measure the new line at once, for every line.
    GtkTextIter caret;
    GtkTextIter bound;
    gtk_text_buffer_get_iter_at_mark(LogBuffer_, &caret, gtk_text_buffer_get_insert(LogBuffer_));
    gtk_text_buffer_get_iter_at_mark(LogBuffer_, &bound,
                                     gtk_text_buffer_get_selection_bound(LogBuffer_));
    const bool caretAtEnd = gtk_text_iter_is_end(&caret) && gtk_text_iter_is_end(&bound);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(LogBuffer_, &end);
    const std::string text =
        (gtk_text_buffer_get_char_count(LogBuffer_) > 0 ? "\n" : "") + ValidUtf8(Line);
    gtk_text_buffer_insert(LogBuffer_, &end, text.data(), static_cast<gint>(text.size()));
    if (!caretAtEnd) {
        PutCaretAtEnd();
    }
    ShowLastLine();
}

void GtkView::PutCaretAtEnd() {
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(LogBuffer_, &end);
    gtk_text_buffer_place_cursor(LogBuffer_, &end);
}

void GtkView::ShowLastLine() {
    // Through the scroll bars rather than a mark: lines that GTK has not
    // measured yet would move a mark off screen again.
    GtkScrolledWindow* frame = GTK_SCROLLED_WINDOW(MemoFrame_);
    GtkAdjustment* across = gtk_scrolled_window_get_hadjustment(frame);
    gtk_adjustment_set_value(across, gtk_adjustment_get_lower(across));
    OnMemoExtentChanged(gtk_scrolled_window_get_vadjustment(frame), this);
}

void GtkView::OnMemoExtentChanged(GtkAdjustment* Down, gpointer) {
    // The log follows its end as lines arrive and GTK measures them.
    gtk_adjustment_set_value(Down,
                             gtk_adjustment_get_upper(Down) - gtk_adjustment_get_page_size(Down));
}

void GtkView::SetFolded(bool Folded) {
    Folded_ = Folded;
    if (!Shown()) {
        return;
    }
    gtk_widget_queue_draw(ExpanderArrow_);
    GtkWindow* window = Window();
    // The window manager may move a window whose size or border changes; the
    // top edge stays where the user sees it.
    const bool shown = gtk_widget_get_visible(Window_);
    gint left = 0;
    gint top = 0;
    if (shown) {
        gtk_window_get_position(window, &left, &top);
    }
    if (Folded) {
        gtk_widget_hide(MemoFrame_);
        gtk_window_set_resizable(window, FALSE);
        gtk_widget_set_size_request(Layout_, form::kFoldedWidth, form::kFoldedHeight);
        gtk_window_resize(window, form::kFoldedWidth, form::kFoldedHeight);
    } else {
        // The width stays; a window not shown yet has only GTK's default.
        gint width = form::kFoldedWidth;
        gint height = 0;
        if (shown) {
            gtk_window_get_size(window, &width, &height);
        }
        gtk_widget_set_size_request(Layout_, form::kMinimumUnfoldedWidth,
                                    form::kMinimumUnfoldedHeight);
        gtk_window_set_resizable(window, TRUE);
        gtk_window_resize(window, width, form::kUnfoldedHeight);
        MakeMemo();
        PutCaretAtEnd();
        gtk_widget_show(MemoFrame_);
        ShowLastLine();
    }
    if (shown) {
        gtk_window_move(window, left, top);
    }
}

void GtkView::SetTaskbarState(TTaskbarState State) {
    ::qeva::SetTaskbarState(State);
}

void GtkView::SetTaskbarValue(std::int64_t Completed, std::int64_t Total) {
    ::qeva::SetTaskbarValue(Completed, Total);
}

void GtkView::WriteEventLog(const std::string& Text, bool IsError) {
    EventLogWriter_(Text, IsError);
}

void GtkView::StartShutdownTimer(int IntervalMs) {
    if (Terminal_) {
        Terminal_->StartShutdownTimer(IntervalMs);
        return;
    }
    if (Window_ == nullptr) {
        PendingShutdownMs_ = IntervalMs;
        return;
    }
    if (ShutdownId_ != 0) {
        g_source_remove(ShutdownId_);
    }
    ShutdownId_ =
        g_timeout_add(static_cast<guint>(std::max(IntervalMs, 0)), &GtkView::OnShutdownTimer, this);
}

gboolean GtkView::OnShutdownTimer(gpointer Self) {
    auto* view = static_cast<GtkView*>(Self);
    view->ShutdownId_ = 0;
    view->Dispatch([](TMainForm& Form) { Form.ShutdownTimerTimer(); });
    return G_SOURCE_REMOVE;
}

void GtkView::CloseWindow() {
    if (Terminal_) {
        Terminal_->CloseWindow();
    } else if (Window_ == nullptr) {
        // Closed before GTK came up (Ctrl+C meanwhile): no window will open.
        if (!Closed_) {
            Closed_ = true;
            if (OnClosed_) {
                OnClosed_();
            }
        }
    } else if (!Closed_) {
        gtk_widget_destroy(Window_);
    }
}

bool GtkView::HasCloseButton() const {
    return Terminal_ == nullptr;
}

}  // namespace qeva
