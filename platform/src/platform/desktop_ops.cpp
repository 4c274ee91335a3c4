/*
 * Puts text on the GTK clipboard, keeps the start-at-login entry as a file, and replaces the
 * running process with a new one. The autostart functions share no state: each derives the path
 * from the entry's config_dir and name, so enabling, disabling and asking agree as long as those
 * two stay the same. The Exec value is built in layers (percent signs, quoting, string escapes)
 * that a reader of the entry undoes in reverse. A restart puts the exec between two waiting bus
 * calls, the second reached when the exec failed.
 */
#include "platform/desktop_ops.h"

#include "platform/session.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kelmor::platform {

namespace {

// Characters that make the entry format quote an argument.
bool needs_quotes(std::string_view arg) {
    // Without quotes an empty argument would vanish from the line and shift the ones after it.
    if (arg.empty()) return true;
    for (const char c : arg)
        if (std::strchr(" \t\n\"'\\><~|&;$*?#()`", c) || static_cast<unsigned char>(c) < 0x20) return true;
    return false;
}

// Inside the quotes four characters still have a meaning and get a backslash: a"b becomes "a\"b",
// while a plain word is returned unchanged.
std::string exec_argument(std::string_view arg) {
    if (!needs_quotes(arg)) return std::string(arg);
    std::string out = "\"";
    for (const char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The escapes of a string value: backslash, line breaks and tabs.
std::string entry_string(std::string_view value) {
    std::string out;
    for (const char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

// A percent sign starts a field code in an Exec value, so a literal one is doubled: 50% becomes
// 50%%.
std::string escape_field_codes(std::string_view arg) {
    std::string out;
    for (const char c : arg) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

}  // namespace

void write_clipboard_text(std::string_view text) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // A clipboard manager may keep it when the program ends.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
}

// The order of the layers matters. The argument a\b is first quoted as "a\\b", then the whole line
// is escaped as a string value, giving "a\\\\b"; a reader halves the backslashes twice and gets
// the one back.
std::string exec_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& arg : argv) {
        // An empty first argument has already added two quote characters, so an empty line means
        // that nothing was added yet.
        if (!line.empty()) line += ' ';
        line += exec_argument(escape_field_codes(arg));
    }
    return entry_string(line);
}

std::filesystem::path autostart_file(const AutostartEntry& entry) {
    return entry.config_dir / "autostart" / (entry.name + ".desktop");
}

tl::expected<void, PlatformError> enable_autostart(const AutostartEntry& entry) {
    const auto file = autostart_file(entry);
    // The temporary file is made next to the entry, so the folder has to exist first.
    if (auto made = make_private_folder(file.parent_path()); !made) return made;
    const std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + entry_string(entry.name) +
                             "\nExec=" + exec_line(entry.argv) + "\nStartupNotify=false\nTerminal=false\n";
    GError* error = nullptr;
    // Temporary sibling, flushed, renamed over the old entry.
    if (!g_file_set_contents_full(
            file.c_str(), text.data(), static_cast<gssize>(text.size()),
            static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE), 0644,
            &error)) {
        // The message is copied into the result before the GError that owns it is freed.
        PlatformError failed("could not write " + file.string() + ": " + error->message);
        g_error_free(error);
        return tl::unexpected(std::move(failed));
    }
    return {};
}

tl::expected<void, PlatformError> disable_autostart(const AutostartEntry& entry) {
    const auto file = autostart_file(entry);
    std::error_code ec;
    // A file that is not there leaves ec clear, so disabling twice succeeds.
    std::filesystem::remove(file, ec);
    if (ec) return tl::unexpected(PlatformError("could not remove " + file.string() + ": " + ec.message()));
    return {};
}

tl::expected<bool, PlatformError> autostart_enabled(const AutostartEntry& entry) {
    const auto file = autostart_file(entry);
    std::error_code ec;
    const bool there = std::filesystem::exists(file, ec);
    if (ec) return tl::unexpected(PlatformError("could not read " + file.string() + ": " + ec.message()));
    return there;
}

namespace {

// Waits up to 5000 ms for the reply and drops it, errors included: a bus that does not answer
// delays a restart but does not stop it.
void call_bus(GDBusConnection* bus, const char* method, GVariant* args) {
    GVariant* result = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", method, args, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (result) g_variant_unref(result);
}

}  // namespace

PlatformError restart(GDBusConnection* bus, const std::string& bus_name, const std::vector<std::string>& argv) {
    if (argv.empty()) return PlatformError("could not restart: the program's path is unknown");
    // The call returns once the bus has let the name go.
    if (bus) call_bus(bus, "ReleaseName", g_variant_new("(s)", bus_name.c_str()));
    // execv wants a null-terminated array; the pointers borrow argv's strings, which stay alive
    // through the call.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A successful exec discards unwritten stdio buffers.
    std::fflush(nullptr);
    ::execv(args[0], args.data());
    // Saved at once, since the bus call below may change errno.
    const int err = errno;
    if (bus) call_bus(bus, "RequestName", g_variant_new("(su)", bus_name.c_str(), 4u /* do not queue */));
    return PlatformError("could not restart " + argv[0] + ": " + std::strerror(err));
}

}  // namespace kelmor::platform
