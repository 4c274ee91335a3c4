/*
 * Runs GNOME Shell or a whole GNOME session on a test's private desktop and questions it over
 * D-Bus. The constructor works in a fixed order: menu and autostart entries, a private system bus,
 * the test's own session bus connection, then the shell, whose environment needs the system bus
 * address. Later queries go through that one connection with synchronous calls, and a failed call
 * turns into an empty value, so callers poll until the expected answer comes. The child processes
 * belong to the desktop, which must outlive the Gnome object. activate_action stands apart and
 * opens a connection of its own for one call.
 */
#include "support/gnome.h"

#include "support/wait.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kelmor::desktop::testing {

namespace {

namespace fs = std::filesystem;
using platform::testing::Child;

// Serves both as the bus name to call and as the interface name that holds the OverviewActive
// property.
constexpr const char* kShellName = "org.gnome.Shell";
constexpr const char* kSessionName = "org.gnome.SessionManager";
// GNOME 43 answers Introspect only to allow-listed names; the portal's is
// one, and no portal runs on the test's bus.
constexpr const char* kAllowedName = "org.freedesktop.impl.portal.desktop.gtk";

// The header keeps the connection as a void pointer and so does not pull in the GIO headers; this
// cast is the way back.
GDBusConnection* gnome_bus(void* c) { return static_cast<GDBusConnection*>(c); }

bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // With "/usr/bin:/bin" (13 characters) the first pass tests 0 to 8, the second 9 to 13, and
    // start becomes 14, which ends the loop. The min turns "no further colon" into the end of the
    // string. Because of "<=", an empty last entry is looked at too, and an empty entry means the
    // current directory.
    for (size_t start = 0; start <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        if (::access((fs::path(dirs.substr(start, end - start)) / program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

void write_text_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A call whose answer is returned, or null (the error is dropped: callers
// wait for the answer they need).
GVariant* bus_call(void* bus, const char* dest, const std::string& path, const char* iface, const char* method,
                   GVariant* args = nullptr, const GVariantType* reply = nullptr) {
    if (!bus) return nullptr;
    // A floating args value is consumed by the call. A reply that does not match the requested
    // type counts as an error and also gives null, so callers can unpack with a fixed format.
    // NO_AUTO_START keeps a question from launching the service it asks, and 10000 ms bounds the
    // wait.
    return g_dbus_connection_call_sync(gnome_bus(bus), dest, path.c_str(), iface, method, args, reply,
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, nullptr);
}

// An empty string stands for both a failed call and an empty answer. The "&s" format borrows the
// text from the reply, so it is copied before the reply is released.
std::string string_reply(void* bus, const char* dest, const std::string& path, const char* iface, const char* method) {
    GVariant* v = bus_call(bus, dest, path, iface, method, nullptr, G_VARIANT_TYPE("(s)"));
    if (!v) return "";
    const gchar* s = nullptr;
    g_variant_get(v, "(&s)", &s);
    std::string out = s ? s : "";
    g_variant_unref(v);
    return out;
}

// Returns 0 when the call fails, which a caller cannot tell from a real 0.
uint32_t number_reply(void* bus, const char* dest, const std::string& path, const char* iface, const char* method) {
    GVariant* v = bus_call(bus, dest, path, iface, method, nullptr, G_VARIANT_TYPE("(u)"));
    if (!v) return 0;
    guint32 n = 0;
    g_variant_get(v, "(u)", &n);
    g_variant_unref(v);
    return n;
}

std::vector<std::string> path_list(void* bus, const char* method) {
    std::vector<std::string> out;
    GVariant* v = bus_call(bus, kSessionName, "/org/gnome/SessionManager", "org.gnome.SessionManager", method, nullptr,
                           G_VARIANT_TYPE("(ao)"));
    if (!v) return out;
    GVariantIter* iter = nullptr;
    const gchar* path = nullptr;
    // Unpacking "ao" allocates an iterator that has to be freed here; the paths it yields are
    // borrowed and are copied into the result first.
    g_variant_get(v, "(ao)", &iter);
    while (g_variant_iter_next(iter, "&o", &path)) out.emplace_back(path);
    g_variant_iter_free(iter);
    g_variant_unref(v);
    return out;
}

}  // namespace

std::optional<std::string> gnome_missing() {
    // Reports the first program not found and stops there, so a second missing one only appears
    // once the first is installed.
    for (const char* program : {"gnome-shell", "gnome-session", "gnome-session-quit"})
        if (!on_path(program))
            return std::string(program) + " is not installed (Debian's gnome-shell, gnome-session, gnome-session-bin)";
    return std::nullopt;
}

Gnome::Gnome(platform::testing::Desktop& desktop, Mode mode, const Setup& setup) : desktop_(desktop), mode_(mode) {
    const fs::path home = desktop_.home();
    // Written before the shell starts, so the entry is there when it looks up its applications.
    write_text_file(home / "data" / "applications" / setup.desktop_file, setup.menu_entry);
    if (setup.autostart_exec)
        write_text_file(home / "config" / "autostart" / setup.desktop_file,
                        "[Desktop Entry]\nType=Application\nName=Kelmor\nExec=" + *setup.autostart_exec + "\n");

    // The stand-in system bus: nothing on it, so every question to logind
    // and the others is answered at once with "not provided".
    const fs::path config = home / "system-bus.conf";
    // The socket lies in this desktop's home, so desktops running side by side do not share a bus.
    // The policy lets anyone own names and send messages.
    write_text_file(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                            "<busconfig><type>session</type><listen>unix:path=" +
                                (home / "system_bus").string() +
                                "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
                                "</policy></busconfig>\n");
    // The daemon prints its address on standard output, and its error output is discarded so that
    // the first line read is the address. "exec" replaces the shell process, so the child being
    // tracked is the daemon itself.
    system_bus_daemon_ = &desktop_.start(
        {"/bin/sh", "-c",
         "exec dbus-daemon --nofork --print-address=1 --config-file=" + config.string() + " 2>/dev/null"});
    // Also serves as the wait for the daemon, up to 20 seconds. This must come before the first
    // env() call, which hands the address on.
    system_bus_ = system_bus_daemon_->next_line(20s).value_or("");

    // A connection opened by address is private to this object, not GLib's shared one, so the
    // destructor may close it. The MESSAGE_BUS_CONNECTION flag makes GIO register with the bus,
    // which is needed before names can be requested or called.
    bus_ = g_dbus_connection_new_for_address_sync(
        desktop_.bus().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // The name belongs to this connection, so shell_window has to ask through bus_ as well. It is
    // requested before the shell starts.
    if (mode_ == Mode::wayland)
        if (GVariant* v = bus_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "RequestName", g_variant_new("(su)", kAllowedName, 4u)))
            g_variant_unref(v);

    auto shell_env = env();
    std::string command;
    switch (mode_) {
        case Mode::x11: command = "exec gnome-shell --x11 --replace 2>&1"; break;
        case Mode::wayland:
            // The shell's own environment: it runs on the X display, its
            // clients on the socket it makes. No XWayland: tests side by side
            // would contend for its display numbers.
            shell_env = desktop_.env();
            // Starts from the desktop's environment and only lays values over it, so DISPLAY stays
            // even though env() erases it for clients. The two skipped variables would point the
            // shell at the Wayland socket it has yet to create.
            for (const auto& [k, v] : env())
                if (k != "WAYLAND_DISPLAY" && k != "GDK_BACKEND") shell_env[k] = v;
            shell_env["MUTTER_DEBUG_DUMMY_MODE_SPECS"] = "1024x740";
            command = "exec gnome-shell --nested --wayland --no-x11 2>&1";
            break;
        case Mode::login: command = "exec gnome-session --session=gnome 2>&1"; break;
    }
    // Error output is merged into standard output, so the transcript holds both. In login mode
    // this child is gnome-session, not the shell, and session_ended relies on that.
    shell_ = &desktop_.start({"/bin/sh", "-c", command}, {}, shell_env);
}

// Closes only the test's connection; ending the processes is left to the desktop.
Gnome::~Gnome() {
    if (bus_) {
        g_dbus_connection_close_sync(gnome_bus(bus_), nullptr, nullptr);
        g_object_unref(gnome_bus(bus_));
    }
}

std::map<std::string, std::string> Gnome::env() const {
    auto env = desktop_.env();
    env["LIBGL_ALWAYS_SOFTWARE"] = "1";
    env["XDG_CURRENT_DESKTOP"] = "GNOME";
    env["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus_;
    if (mode_ == Mode::login) env["XDG_SESSION_TYPE"] = "x11";
    // Without DISPLAY a client cannot fall back to the outer X display, where the nested shell
    // would not manage its window.
    if (mode_ == Mode::wayland) {
        env["WAYLAND_DISPLAY"] = "wayland-0";
        env["GDK_BACKEND"] = "wayland";
        env.erase("DISPLAY");
        env["XDG_SESSION_TYPE"] = "wayland";
    }
    return env;
}

std::string Gnome::transcript() { return shell_ ? shell_->drain(200ms) : ""; }

// Empty means the shell gave no usable answer, which is different from an overview that is closed.
std::optional<bool> Gnome::overview_active() {
    GVariant* v = bus_call(bus_, kShellName, "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kShellName, "OverviewActive"), G_VARIANT_TYPE("(v)"));
    if (!v) return std::nullopt;
    GVariant* inner = nullptr;
    // Properties.Get wraps its value in a variant. Unpacking gives a new reference to the inner
    // value, so both it and the reply have to be released.
    g_variant_get(v, "(v)", &inner);
    std::optional<bool> active;
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) active = g_variant_get_boolean(inner);
    g_variant_unref(inner);
    g_variant_unref(v);
    return active;
}

bool Gnome::set_overview(bool active) {
    GVariant* v = bus_call(bus_, kShellName, "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Set",
                           g_variant_new("(ssv)", kShellName, "OverviewActive", g_variant_new_boolean(active)));
    if (!v) return false;
    g_variant_unref(v);
    // An answered Set does not prove that the overview has changed, so the property is read back
    // until it matches. An empty optional equals neither true nor false, so a silent shell does
    // not pass for a closed overview.
    return kelmor::testing::eventually([&] { return overview_active() == active; }, 20s, 50ms);
}

bool Gnome::wait_overview() {
    // A shell's start on a busy machine, with the sanitized tests beside it,
    // has taken tens of seconds.
    return kelmor::testing::eventually([&] { return overview_active() == true; }, 120s, 100ms);
}

// Empty when the call fails or no window has this application id. If several windows match, the
// last one listed is returned.
std::optional<Gnome::ShellWindow> Gnome::shell_window(const std::string& app_id) {
    GVariant* v = bus_call(bus_, kShellName, "/org/gnome/Shell/Introspect", "org.gnome.Shell.Introspect", "GetWindows",
                           nullptr, G_VARIANT_TYPE("(a{ta{sv}})"));
    if (!v) return std::nullopt;
    std::optional<ShellWindow> found;
    GVariantIter* windows = nullptr;
    g_variant_get(v, "(a{ta{sv}})", &windows);
    guint64 id = 0;
    GVariant* props = nullptr;
    // This iteration function hands out a new reference to props on each pass, hence the unref at
    // the end of the body. The app text points into props and must not be used after that.
    while (g_variant_iter_next(windows, "{t@a{sv}}", &id, &props)) {
        const gchar* app = nullptr;
        gboolean hidden = FALSE, focused = FALSE;
        int width = 0;
        g_variant_lookup(props, "app-id", "&s", &app);
        // The width is accepted as a signed or an unsigned 32-bit number; a missing value or
        // another type leaves it 0.
        if (GVariant* w = g_variant_lookup_value(props, "width", nullptr)) {
            if (g_variant_is_of_type(w, G_VARIANT_TYPE_UINT32)) width = static_cast<int>(g_variant_get_uint32(w));
            else if (g_variant_is_of_type(w, G_VARIANT_TYPE_INT32)) width = g_variant_get_int32(w);
            g_variant_unref(w);
        }
        g_variant_lookup(props, "is-hidden", "b", &hidden);
        g_variant_lookup(props, "has-focus", "b", &focused);
        // gboolean is an int, and the comparisons with FALSE make real bools, which the braced
        // initializer needs because it refuses narrowing.
        if (app && app_id == app) found = ShellWindow{hidden != FALSE, focused != FALSE, width};
        g_variant_unref(props);
    }
    g_variant_iter_free(windows);
    g_variant_unref(v);
    return found;
}

std::vector<Gnome::Client> Gnome::clients() {
    std::vector<Client> out;
    // The list and the details come from separate calls. A client that leaves in between still
    // gets an entry, with an empty id and process id 0.
    for (const auto& path : path_list(bus_, "GetClients")) {
        constexpr const char* kIface = "org.gnome.SessionManager.Client";
        out.push_back({string_reply(bus_, kSessionName, path, kIface, "GetAppId"),
                       number_reply(bus_, kSessionName, path, kIface, "GetUnixProcessId")});
    }
    return out;
}

std::vector<Gnome::Inhibitor> Gnome::inhibitors() {
    std::vector<Inhibitor> out;
    // As with clients(), an inhibitor released after the listing appears with empty strings and
    // flags 0.
    for (const auto& path : path_list(bus_, "GetInhibitors")) {
        constexpr const char* kIface = "org.gnome.SessionManager.Inhibitor";
        out.push_back({string_reply(bus_, kSessionName, path, kIface, "GetAppId"),
                       string_reply(bus_, kSessionName, path, kIface, "GetReason"),
                       number_reply(bus_, kSessionName, path, kIface, "GetFlags")});
    }
    return out;
}

// True means that the quit command exited with status 0, not that the session is gone; use
// session_ended for that. The command needs env() to reach this session's bus.
bool Gnome::log_out() {
    Child& quit = desktop_.start({"/bin/sh", "-c", "exec gnome-session-quit --logout --no-prompt 2>&1"}, {}, env());
    return quit.wait_exit(60s) == 0;
}

bool Gnome::session_ended(std::chrono::milliseconds timeout) { return shell_ && shell_->wait_exit(timeout); }

bool activate_action(const std::string& bus_address, const std::string& app_id, const std::string& action,
                     std::string* error) {
    GError* failure = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure);
    if (!bus) {
        if (error) *error = failure ? failure->message : "no bus";
        g_clear_error(&failure);
        return false;
    }
    // The application's object path: its id with dots as slashes.
    std::string path = "/" + app_id;
    // For example, "app.kelmor.desktop" becomes "/app/kelmor/desktop".
    for (char& c : path)
        if (c == '.') c = '/';
    GVariantBuilder parameters;
    // Both builders stay empty: the action gets no parameter and no platform data. g_variant_new
    // consumes them, so they need no clearing.
    g_variant_builder_init(&parameters, G_VARIANT_TYPE("av"));
    GVariantBuilder platform_data;
    g_variant_builder_init(&platform_data, G_VARIANT_TYPE("a{sv}"));
    GVariant* answer = g_dbus_connection_call_sync(
        bus, app_id.c_str(), path.c_str(), "org.gtk.Actions", "Activate",
        g_variant_new("(sava{sv})", action.c_str(), &parameters, &platform_data), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &failure);
    // Any answer counts as success, whatever its type, and tells nothing about the action's
    // effect, which a test has to check separately. On success the caller's error string is left
    // untouched.
    if (answer) g_variant_unref(answer);
    if (!answer && error) *error = failure ? failure->message : "no answer";
    g_clear_error(&failure);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return answer != nullptr;
}

}  // namespace kelmor::desktop::testing
