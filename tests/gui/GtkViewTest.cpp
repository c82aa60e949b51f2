#include "app/GtkView.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/MainForm.h"
#include "app/WindowRun.h"
#include "core/Logger.h"
#include "core/MainLoop.h"
#include "core/OneShotTimer.h"
#include "desktop/Taskbar.h"
#include "support/TestHttpServer.h"
#include "support/TestSigning.h"
#include "support/TestSupport.h"

namespace qeva {
namespace {

namespace fs = std::filesystem;
using test::TScriptedResponse;

// A helper program started for the tests (a private X server or bus) that
// writes one line on a pipe when it is ready, and is ended with the object.
class HelperProcess {
  public:
    // Args: the program and its arguments; "{fd}" in one of them stands for
    // the number of the pipe's writing end.
    explicit HelperProcess(std::vector<std::string> Args) {
        // Only the writing end goes to the program.
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return;
        }
        fcntl(ends[1], F_SETFD, 0);
        std::vector<gchar*> argv;
        for (auto& arg : Args) {
            if (const auto at = arg.find("{fd}"); at != std::string::npos) {
                arg.replace(at, 4, std::to_string(ends[1]));
            }
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        GPid pid = 0;
        const gboolean started = g_spawn_async(
            nullptr, argv.data(), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                     G_SPAWN_LEAVE_DESCRIPTORS_OPEN | G_SPAWN_STDOUT_TO_DEV_NULL |
                                     G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, &pid, nullptr);
        close(ends[1]);
        if (started) {
            Pid_ = pid;
            // Ends with the line, or at EOF when the program gave up.
            char c = 0;
            while (read(ends[0], &c, 1) == 1 && c != '\n') {
                Line_ += c;
            }
        }
        close(ends[0]);
    }
    ~HelperProcess() {
        if (Pid_ > 0) {
            kill(Pid_, SIGTERM);
            waitpid(Pid_, nullptr, 0);
        }
    }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // The ready line; empty when the program could not start.
    const std::string& Line() const { return Line_; }

  private:
    GPid Pid_ = 0;
    std::string Line_;
};

// A private X server for the whole test program, so that the window never
// shows on the desktop of whoever runs the tests. Empty when there is none.
std::string DisplayProblem() {
    static const std::string problem = [] {
        static std::optional<HelperProcess> xvfb;
        if (g_find_program_in_path("Xvfb") != nullptr) {
            xvfb.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "{fd}", "-screen", "0",
                                                  "1280x1024x24", "-nolisten", "tcp"});
            if (!xvfb->Line().empty()) {
                setenv("DISPLAY", (":" + xvfb->Line()).c_str(), 1);
                unsetenv("WAYLAND_DISPLAY");
            }
        }
        // The accessibility bridge would look for a session bus, and may
        // start one, which a test must not.
        setenv("NO_AT_BRIDGE", "1", 1);
        if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
            return std::string("no display: Xvfb did not start and DISPLAY is unset");
        }
        if (!gtk_init_check(nullptr, nullptr)) {
            return std::string("GTK could not open the display");
        }
        return std::string();
    }();
    return problem;
}

// Runs the GLib loop (which drains the main queue) until Done holds. The
// bound only ends a test that would hang: runs under the sanitizers on a busy
// machine are slow.
bool PumpGlibUntil(const std::function<bool()>& Done,
                   std::chrono::milliseconds Timeout = std::chrono::seconds(60)) {
    bool timedOut = false;
    const guint timer = g_timeout_add(
        static_cast<guint>(Timeout.count()),
        [](gpointer Flag) -> gboolean {
            *static_cast<bool*>(Flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timedOut);
    while (!Done() && !timedOut) {
        g_main_context_iteration(nullptr, TRUE);
    }
    if (!timedOut) {
        g_source_remove(timer);
    }
    return Done();
}

// Sends a key or the window manager's close request as if the user did.
void SendToWindow(GtkWindow* Window, GdkEventType Type, guint KeyValue = 0) {
    GdkEvent* event = gdk_event_new(Type);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(Window))));
    event->any.send_event = TRUE;
    if (Type == GDK_KEY_PRESS) {
        event->key.keyval = KeyValue;
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
    }
    gtk_main_do_event(event);
    gdk_event_free(event);
}

void ClickArrow(GtkWidget* Arrow) {
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(Arrow)));
    event->button.button = GDK_BUTTON_PRIMARY;
    event->button.send_event = TRUE;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    gtk_main_do_event(event);
    gdk_event_free(event);
}

std::string MemoText(GtkTextBuffer* Buffer) {
    GtkTextBuffer* buffer = Buffer;
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    g_autofree char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    return text;
}
std::string MemoText(GtkTextView* Memo) {
    return MemoText(gtk_text_view_get_buffer(Memo));
}

struct TSize {
    int Width;
    int Height;
    bool operator==(const TSize&) const = default;
};

TSize WindowSize(GtkWindow* Window) {
    TSize size{0, 0};
    gtk_window_get_size(Window, &size.Width, &size.Height);
    return size;
}

GtkAllocation Allocation(GtkWidget* Widget) {
    GtkAllocation allocation;
    gtk_widget_get_allocation(Widget, &allocation);
    return allocation;
}

// The real window with the controller, against a loopback launch server.
class GtkViewRun : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string problem = DisplayProblem(); !problem.empty()) {
            GTEST_SKIP() << "window tests skipped: " << problem;
        }
        Log.TakeText();
        Destination_ = Dir_.Path() / "app";
        Queue_.emplace();
        View_.emplace([this](const std::string& Text, bool IsError) {
            EventLog_.emplace_back(Text, IsError);
        });
    }

    void TearDown() override {
        Form_.reset();
        View_.reset();
        Queue_.reset();
        test::DrainQueue();
        Log.TakeText();
    }

    std::string Document(const std::string& Nonce) const {
        std::string xml = "<qeva-launch-descriptor version=\"1.0\" app=\"demo\" base=\"" +
                          Server_.Url("/files") + "\" destination=\"" + Destination_.string() +
                          "\" nonce=\"" + Nonce + "\">\n";
        for (const auto& [name, content] : Files_) {
            xml += "  <file name=\"" + name + "\" size=\"" + std::to_string(content.size()) +
                   "\" sha1=\"" + test::Sha1Hex(content) + "\"/>\n";
        }
        xml += "  <launch path=\"/app" + std::string(QEVA_TEST_APP_SUFFIX) +
               "\"/>\n  <signature value=\"\"/>\n</qeva-launch-descriptor>\n";
        return test::SignDocumentForTests(xml);
    }

    // Files: served under /files/. The application itself is placed in the
    // destination beforehand.
    void Serve(std::map<std::string, std::string> Files) {
        Files_ = std::move(Files);
        for (const auto& [name, content] : Files_) {
            Server_.On("/files/" + name, TScriptedResponse::Ok(content));
        }
        Server_.On("/launch.xml", [this](const test::TRecordedRequest& Request) {
            return TScriptedResponse::Ok(Document(Request.Header("Qeva-Nonce")));
        });
        const fs::path program = Destination_ / ("app" + std::string(QEVA_TEST_APP_SUFFIX));
        fs::create_directories(Destination_);
        fs::copy_file(QEVA_TEST_APP, program, fs::copy_options::overwrite_existing);
        fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
    }

    // One file whose transfer never ends: the run waits at "Verifying...".
    void ServeStalled() {
        Serve({{"slow.bin", "x"}});
        Server_.On("/files/slow.bin", TScriptedResponse::StallAfter(0));
    }

    // As the launcher does: the run starts, then GTK and the window.
    void Start(const std::string& Path = "/launch.xml") {
        Form_.emplace(*View_);
        View_->Attach(*Form_);
        Form_->StartRun(Server_.Url(Path));
        ASSERT_TRUE(View_->Open());
        View_->Show();
        ASSERT_TRUE(PumpGlibUntil([&] { return gtk_widget_get_mapped(Widget()); }));
    }

    GtkWidget* Widget() const { return GTK_WIDGET(View_->Window()); }
    GtkWindow* Window() const { return View_->Window(); }
    bool Ended() const { return Form_->State() == rsDone || Form_->State() == rsAborted; }
    bool SizeBecomes(TSize Size) {
        return PumpGlibUntil([&] { return WindowSize(Window()) == Size; },
                             std::chrono::seconds(20));
    }
    std::string Lines() const { return testing::PrintToString(Log.Lines()); }

    test::TempDir Dir_;
    fs::path Destination_;
    test::TestHttpServer Server_;
    std::map<std::string, std::string> Files_;
    std::vector<std::pair<std::string, bool>> EventLog_;
    std::optional<GlibQueueSource> Queue_;
    std::optional<GtkView> View_;
    std::optional<TMainForm> Form_;
};

// Every text a label or button showed, in order, however fast they changed.
struct TShownTexts {
    std::vector<std::string> Labels;
    std::vector<std::string> Captions;
    double FractionAtFinish = -1;
    bool PulsingAtFinish = true;
    GtkView* View = nullptr;

    static void LabelChanged(GObject* Label, GParamSpec*, gpointer Self) {
        auto* shown = static_cast<TShownTexts*>(Self);
        shown->Labels.push_back(gtk_label_get_text(GTK_LABEL(Label)));
        if (shown->Labels.back() == "Finished.") {
            shown->FractionAtFinish = gtk_progress_bar_get_fraction(shown->View->ProgressBar());
            shown->PulsingAtFinish = shown->View->Pulsing();
        }
    }
    static void CaptionChanged(GObject* Button, GParamSpec*, gpointer Self) {
        static_cast<TShownTexts*>(Self)->Captions.push_back(
            gtk_button_get_label(GTK_BUTTON(Button)));
    }
};

TEST_F(GtkViewRun, ARunShowsItselfInTheWidgetsAndTheWindowClosesAfterTheStart) {
    Serve({{"a.txt", "alpha"}, {"lib/b.bin", std::string(200000, 'b')}});
    // Read before the loop runs: nothing the workers posted has been shown.
    Form_.emplace(*View_);
    View_->Attach(*Form_);
    Form_->StartRun(Server_.Url("/launch.xml"));
    ASSERT_TRUE(View_->Open());
    View_->Show();
    EXPECT_STREQ(gtk_window_get_title(Window()), "Qeva Launcher");
    // The hicolor theme's icon the Debian package installs, by name.
    EXPECT_STREQ(gtk_window_get_icon_name(Window()), "qeva-launcher");
    EXPECT_STREQ(gtk_label_get_text(View_->ProgressLabel()), "Verifying...");
    EXPECT_STREQ(gtk_button_get_label(View_->CancelButton()), "Cancel");
    EXPECT_TRUE(View_->Pulsing());
    // While the log is folded its lines are kept without a memo to show them.
    EXPECT_EQ(View_->EventLogMemo(), nullptr);
    EXPECT_EQ(MemoText(View_->LogBuffer()).rfind("Qeva Launcher v" QEVA_VERSION " for ", 0), 0u);

    TShownTexts shown;
    shown.View = &*View_;
    g_signal_connect(View_->ProgressLabel(), "notify::label",
                     G_CALLBACK(&TShownTexts::LabelChanged), &shown);
    g_signal_connect(View_->CancelButton(), "notify::label",
                     G_CALLBACK(&TShownTexts::CaptionChanged), &shown);
    ASSERT_TRUE(PumpGlibUntil([&] { return View_->Closed(); })) << Lines();
    EXPECT_EQ(shown.Labels, (std::vector<std::string>{"Downloading...", "Finished."})) << Lines();
    EXPECT_EQ(shown.Captions, std::vector<std::string>{"Hide"});
    EXPECT_DOUBLE_EQ(shown.FractionAtFinish, 1.0);
    EXPECT_FALSE(shown.PulsingAtFinish);
    EXPECT_EQ(Form_->State(), rsDone) << Lines();
    Form_.reset();
    ASSERT_EQ(EventLog_.size(), 1u);
    EXPECT_FALSE(EventLog_[0].second);
    EXPECT_NE(EventLog_[0].first.find("Done."), std::string::npos);
}

TEST_F(GtkViewRun, TheArrowFoldsAndUnfoldsTheLogAndTheTopEdgeStays) {
    ServeStalled();
    Start();
    ASSERT_TRUE(SizeBecomes({480, 112}));
    EXPECT_FALSE(gtk_window_get_resizable(Window()));
    EXPECT_FALSE(gtk_widget_get_visible(View_->MemoFrame()));
    gint left = 0;
    gint top = 0;
    gtk_window_get_position(Window(), &left, &top);
    for (int line = 1; line <= 300; ++line) {
        Log.Add("early " + std::to_string(line));
    }

    ClickArrow(View_->ExpanderArrow());
    ASSERT_TRUE(SizeBecomes({480, 280}));
    EXPECT_TRUE(gtk_window_get_resizable(Window()));
    EXPECT_TRUE(gtk_widget_get_visible(View_->MemoFrame()));
    gint unfoldedTop = 0;
    gtk_window_get_position(Window(), &left, &unfoldedTop);
    EXPECT_EQ(unfoldedTop, top);
    // A read-only log without wrapping that follows its end, with the lines
    // that came while it was folded.
    GtkTextView* memo = View_->EventLogMemo();
    ASSERT_NE(memo, nullptr);
    EXPECT_EQ(MemoText(memo).rfind("Qeva Launcher v" QEVA_VERSION " for ", 0), 0u);
    EXPECT_NE(MemoText(memo).find("\nearly 300"), std::string::npos);
    EXPECT_FALSE(gtk_text_view_get_editable(memo));
    EXPECT_EQ(gtk_text_view_get_wrap_mode(memo), GTK_WRAP_NONE);
    const auto lastLineShown = [memo] {
        GdkRectangle visible;
        gtk_text_view_get_visible_rect(memo, &visible);
        GtkTextIter last;
        gtk_text_buffer_get_end_iter(gtk_text_view_get_buffer(memo), &last);
        gtk_text_iter_set_line_offset(&last, 0);
        GdkRectangle location;
        gtk_text_view_get_iter_location(memo, &last, &location);
        return visible.y > 0 && location.y + location.height <= visible.y + visible.height &&
               location.y >= visible.y && location.x >= visible.x;
    };
    ASSERT_TRUE(PumpGlibUntil(lastLineShown));
    for (int line = 1; line <= 40; ++line) {
        Log.Add("line " + std::to_string(line) + std::string(line == 20 ? 300 : 0, '-'));
    }
    ASSERT_TRUE(PumpGlibUntil(lastLineShown));
    EXPECT_NE(MemoText(memo).find("\nline 40"), std::string::npos);
    // The caret follows the end, also after the user put it elsewhere.
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(memo);
    const auto caretAtEnd = [buffer] {
        GtkTextIter caret;
        GtkTextIter bound;
        gtk_text_buffer_get_iter_at_mark(buffer, &caret, gtk_text_buffer_get_insert(buffer));
        gtk_text_buffer_get_iter_at_mark(buffer, &bound,
                                         gtk_text_buffer_get_selection_bound(buffer));
        return gtk_text_iter_is_end(&caret) && gtk_text_iter_is_end(&bound);
    };
    EXPECT_TRUE(caretAtEnd());
    GtkTextIter first;
    GtkTextIter second;
    gtk_text_buffer_get_start_iter(buffer, &first);
    gtk_text_buffer_get_iter_at_line(buffer, &second, 1);
    gtk_text_buffer_select_range(buffer, &first, &second);
    Log.Add("line 41");
    EXPECT_NE(MemoText(memo).find("\nline 41"), std::string::npos);
    EXPECT_TRUE(caretAtEnd());
    Log.Add("line 42");
    EXPECT_TRUE(caretAtEnd());
    // The button at the bottom right, the bar and the memo stretching.
    gtk_window_resize(Window(), 600, 400);
    ASSERT_TRUE(SizeBecomes({600, 400}));
    ASSERT_TRUE(PumpGlibUntil([&] {
        const GtkAllocation frame = Allocation(View_->MemoFrame());
        return frame.width == 600 - 32 && frame.height == 400 - 80 - 56;
    })) << Allocation(View_->MemoFrame()).width
        << "x" << Allocation(View_->MemoFrame()).height << " layout "
        << Allocation(gtk_bin_get_child(GTK_BIN(Window()))).width << "x"
        << Allocation(gtk_bin_get_child(GTK_BIN(Window()))).height;
    const GtkAllocation button = Allocation(GTK_WIDGET(View_->CancelButton()));
    EXPECT_EQ(button.x + button.width, 600 - 16);
    EXPECT_EQ(button.y + button.height, 400 - 15);
    EXPECT_EQ(Allocation(GTK_WIDGET(View_->ProgressBar())).width, 600 - 32);

    ClickArrow(View_->ExpanderArrow());
    ASSERT_TRUE(SizeBecomes({480, 112}));
    EXPECT_FALSE(gtk_window_get_resizable(Window()));
    EXPECT_FALSE(gtk_widget_get_visible(View_->MemoFrame()));
    gint foldedTop = 0;
    gtk_window_get_position(Window(), &left, &foldedTop);
    EXPECT_EQ(foldedTop, top);

    // Unfolding again puts the caret back at the end.
    gtk_text_buffer_get_start_iter(buffer, &first);
    gtk_text_buffer_place_cursor(buffer, &first);
    ClickArrow(View_->ExpanderArrow());
    ASSERT_TRUE(SizeBecomes({480, 280}));
    EXPECT_EQ(View_->EventLogMemo(), memo);
    EXPECT_TRUE(caretAtEnd());
}

// Escape and closing the window by its frame both cancel a run in progress:
// one error entry, and the window goes.
class GtkViewCancel : public GtkViewRun, public ::testing::WithParamInterface<bool> {};

TEST_P(GtkViewCancel, CancelsTheRunWritesOneErrorEntryAndCloses) {
    ServeStalled();
    Start();
    ASSERT_TRUE(PumpGlibUntil([&] { return Server_.Requests().size() == 2; })) << Lines();
    if (GetParam()) {
        SendToWindow(Window(), GDK_KEY_PRESS, GDK_KEY_Escape);
    } else {
        SendToWindow(Window(), GDK_DELETE);
    }
    EXPECT_TRUE(View_->Closed());
    EXPECT_EQ(Form_->State(), rsAborted);
    // The entry waits for the downloader's last word, at the latest until
    // the controller goes.
    Form_.reset();
    ASSERT_EQ(EventLog_.size(), 1u);
    EXPECT_TRUE(EventLog_[0].second);
    EXPECT_NE(EventLog_[0].first.find("Cancelled by the User."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(EscapeOrClose, GtkViewCancel, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& Param) {
                             return std::string(Param.param ? "Escape" : "CloseButtonOfTheFrame");
                         });

// The failure may come before the window is built (the launcher drains the
// queue between GTK's start and the window): the window opens unfolded all
// the same.
TEST_F(GtkViewRun, AFailedRunShowsTheUnfoldedLogAndStaysOpen) {
    Form_.emplace(*View_);
    View_->Attach(*Form_);
    Form_->StartRun(Server_.Url("/missing.xml"));  // the server answers 404
    ASSERT_TRUE(View_->Open());
    ASSERT_TRUE(test::PumpUntil([&] { return Ended(); })) << Lines();
    View_->Show();
    ASSERT_TRUE(PumpGlibUntil([&] { return gtk_widget_get_mapped(Widget()); }));
    EXPECT_STREQ(gtk_label_get_text(View_->ProgressLabel()), "Failed.");
    EXPECT_STREQ(gtk_button_get_label(View_->CancelButton()), "Close");
    EXPECT_FALSE(View_->Pulsing());
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(View_->ProgressBar()), 0.0);
    EXPECT_TRUE(gtk_widget_get_visible(View_->MemoFrame()));
    ASSERT_TRUE(SizeBecomes({480, 280}));
    EXPECT_TRUE(gtk_window_get_resizable(Window()));
    EXPECT_NE(MemoText(View_->EventLogMemo()).find("404"), std::string::npos)
        << MemoText(View_->EventLogMemo());
    EXPECT_FALSE(View_->Closed());
    ASSERT_EQ(EventLog_.size(), 1u);
    EXPECT_TRUE(EventLog_[0].second);

    gtk_button_clicked(View_->CancelButton());
    EXPECT_TRUE(View_->Closed());
    EXPECT_EQ(EventLog_.size(), 1u);
}

// The dock's view of a run: Update signals of the launcher entry on a
// private session bus.
class DockProgress : public GtkViewRun {
  protected:
    struct TUpdate {
        std::optional<double> Progress;
        std::optional<bool> Visible;
        std::optional<bool> Urgent;
    };

    void SetUp() override {
        GtkViewRun::SetUp();
        if (IsSkipped()) {
            return;
        }
        Bus_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                              "--print-address={fd}"});
        if (Bus_->Line().empty()) {
            GTEST_SKIP() << "dock tests skipped: dbus-daemon did not start";
        }
        setenv("DBUS_SESSION_BUS_ADDRESS", Bus_->Line().c_str(), 1);
        Listener_ = g_dbus_connection_new_for_address_sync(
            Bus_->Line().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        ASSERT_NE(Listener_, nullptr);
        g_dbus_connection_signal_subscribe(Listener_, nullptr, "com.canonical.Unity.LauncherEntry",
                                           "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                           &DockProgress::OnUpdate, this, nullptr);
        // Subscribed before anything is sent.
        g_dbus_connection_flush_sync(Listener_, nullptr, nullptr);
        Taskbar_.emplace();
    }

    void TearDown() override {
        GtkViewRun::TearDown();
        Taskbar_.reset();
        g_clear_object(&Listener_);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        Bus_.reset();
    }

    static void OnUpdate(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* Parameters, gpointer Self) {
        const gchar* uri = nullptr;
        g_autoptr(GVariant) properties = nullptr;
        g_variant_get(Parameters, "(&s@a{sv})", &uri, &properties);
        auto* test = static_cast<DockProgress*>(Self);
        test->Uris_.insert(uri);
        TUpdate update;
        double progress = 0;
        gboolean flag = FALSE;
        if (g_variant_lookup(properties, "progress", "d", &progress)) {
            update.Progress = progress;
        }
        if (g_variant_lookup(properties, "progress-visible", "b", &flag)) {
            update.Visible = flag != FALSE;
        }
        if (g_variant_lookup(properties, "urgent", "b", &flag)) {
            update.Urgent = flag != FALSE;
        }
        test->Updates_.push_back(update);
    }

    std::optional<HelperProcess> Bus_;
    GDBusConnection* Listener_ = nullptr;
    std::optional<TTaskbarSession> Taskbar_;
    std::set<std::string> Uris_;
    std::vector<TUpdate> Updates_;
};

TEST_F(DockProgress, ProgressGrowsToTheEndAndTheBarGoesAway) {
    Serve({{"a.txt", std::string(1000, 'a')}, {"b.txt", std::string(3000, 'b')}});
    Start();
    ASSERT_TRUE(PumpGlibUntil([&] { return View_->Closed(); })) << Lines();
    ASSERT_EQ(Form_->State(), rsDone) << Lines();
    // The last update (no bar) has left the launcher's connection.
    ASSERT_TRUE(PumpGlibUntil([&] {
        return !Updates_.empty() && Updates_.back().Visible == false &&
               std::count_if(Updates_.begin(), Updates_.end(),
                             [](const TUpdate& u) { return u.Progress.has_value(); }) == 2;
    }));
    EXPECT_EQ(Uris_, std::set<std::string>{"application://qeva-launcher.desktop"});
    std::vector<double> progress;
    bool shown = false;
    for (const auto& update : Updates_) {
        if (update.Progress) {
            progress.push_back(*update.Progress);
        }
        shown = shown || update.Visible == true;
        EXPECT_NE(update.Urgent, true);
    }
    EXPECT_TRUE(shown);
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_TRUE(progress[0] == 0.25 || progress[0] == 0.75) << progress[0];
    EXPECT_DOUBLE_EQ(progress[1], 1.0);
}

TEST_F(DockProgress, AFailedRunIsUrgent) {
    Start("/missing.xml");
    ASSERT_TRUE(PumpGlibUntil([&] { return Ended(); })) << Lines();
    ASSERT_TRUE(PumpGlibUntil([&] { return !Updates_.empty() && Updates_.back().Urgent == true; }));
    EXPECT_EQ(Updates_.back().Visible, false);
}

// Which view: without a display the launch runs in the terminal, and the
// window code says so instead of failing.
TEST(WindowChoice, NoDisplayGivesTheTerminalView) {
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    const std::string wayland =
        std::getenv("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : "";
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    testing::internal::CaptureStderr();
    const std::optional<int> exitCode = RunInWindow("qeva-launcher://127.0.0.1:1/x", {});
    const std::string said = testing::internal::GetCapturedStderr();
    if (!display.empty()) {
        setenv("DISPLAY", display.c_str(), 1);
    }
    if (!wayland.empty()) {
        setenv("WAYLAND_DISPLAY", wayland.c_str(), 1);
    }
    EXPECT_FALSE(exitCode.has_value());
    EXPECT_NE(said.find("no display"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1);
}

// Where GTK cannot open the display the run, already started, goes on in
// the terminal with what was shown so far.
TEST(WindowChoice, AWindowThatCannotOpenHandsTheRunToTheTerminal) {
    test::TestHttpServer server;  // answers 404 for the descriptor
    Log.TakeText();
    GtkView view([](const std::string&, bool) {});
    std::optional<int> exitCode;
    testing::internal::CaptureStdout();
    {
        TMainForm form(view);
        view.Attach(form);
        form.StartRun(server.Url("/launch.xml"));
        view.UseTerminal();
        // Ends a run that would wait for ever, so that the test fails instead.
        OneShotTimer watchdog;
        watchdog.Start(std::chrono::seconds(60), [] { QuitMessageLoop(); });
        RunMessageLoop();
        exitCode = form.State() == rsAborted ? 1 : 0;
    }
    const std::string shown = testing::internal::GetCapturedStdout();
    test::DrainQueue();
    Log.TakeText();
    EXPECT_EQ(exitCode, 1);
    EXPECT_EQ(shown.rfind("Qeva Launcher v" QEVA_VERSION " for ", 0), 0u) << shown;
    EXPECT_NE(shown.find("[Failed.]"), std::string::npos) << shown;
}

}  // namespace
}  // namespace qeva
