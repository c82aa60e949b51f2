#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "desktop/Taskbar.h"

namespace qeva {

namespace {

// The desktop entry that the docks match the signal to (the one the scheme
// registration writes).
constexpr const char* kApplicationUri = "application://qeva-launcher.desktop";
constexpr const char* kObjectPath = "/com/canonical/unity/launcherentry/qeva_launcher";
constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";

// The session bus while a session lives; null without one. Main thread only.
GDBusConnection* g_bus = nullptr;

// The session bus's address, or empty. GLib's own lookup would start a bus
// of its own (dbus-launch) when the desktop has none; a launch must not.
std::string SessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
        return address;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const std::string socket = std::string(runtime) + "/bus";
        if (g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) {
            g_autofree char* escaped = g_dbus_address_escape_value(socket.c_str());
            return std::string("unix:path=") + escaped;
        }
    }
    return {};
}

// One Update signal with the given properties; a failure is ignored, as a
// dock that is not there is.
void SendUpdate(GVariant* Properties) {
    g_dbus_connection_emit_signal(g_bus, nullptr, kObjectPath, kInterface, "Update",
                                  g_variant_new("(s@a{sv})", kApplicationUri, Properties), nullptr);
}

}  // namespace

TTaskbarSession::TTaskbarSession() {
    const std::string address = SessionBusAddress();
    if (address.empty()) {
        return;
    }
    GError* error = nullptr;
    g_bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (g_bus == nullptr) {
        g_clear_error(&error);
        return;
    }
    // The launcher ends itself; the bus going away must not end it.
    g_dbus_connection_set_exit_on_close(g_bus, FALSE);
}

TTaskbarSession::~TTaskbarSession() {
    if (g_bus == nullptr) {
        return;
    }
    // The last update (the bar removed) must leave before the connection.
    g_dbus_connection_flush_sync(g_bus, nullptr, nullptr);
    g_clear_object(&g_bus);
}

void SetTaskbarWindow(void*) {}

void SetTaskbarState(TTaskbarState State) {
    if (g_bus == nullptr) {
        return;
    }
    // The launcher-entry protocol knows a bar and an urgent flag: no
    // animated bar (nothing measured yet shows none) and no paused colour.
    const bool visible = State == tsNormal || State == tsPaused;
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(visible));
    g_variant_builder_add(&properties, "{sv}", "urgent", g_variant_new_boolean(State == tsError));
    SendUpdate(g_variant_builder_end(&properties));
}

void SetTaskbarValue(std::int64_t Completed, std::int64_t Total) {
    if (g_bus == nullptr) {
        return;
    }
    // The dock draws a fraction; a completed amount above the total shows a
    // full bar.
    const double progress =
        Total > 0
            ? std::clamp(static_cast<double>(Completed) / static_cast<double>(Total), 0.0, 1.0)
            : 0.0;
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(progress));
    SendUpdate(g_variant_builder_end(&properties));
}

}  // namespace qeva
