// The page's grant, as the platform's command table applies it.
#include "app_config.h"

#include <gtest/gtest.h>

namespace kelmor::desktop {
namespace {

using platform::JsonText;

class PagePermissions : public ::testing::Test {
protected:
    // The grant comes from the program's real configuration, so a change to its permissions shows
    // up in these tests.
    PagePermissions() : table_({}, to_platform(application_config()).permissions) {
        // The one command registered here. A page operation that passes the grant therefore finds
        // no handler and ends in "not found", which is how the tests tell allowed from refused.
        table_.add("settings_get", platform::RunOn::main,
                   [](const platform::Call&) { return platform::Answer(JsonText::null()); });
    }

    std::string send(const std::string& cmd, const std::string& window = "main", bool own = true) {
        std::string reply;
        // The command is pasted into the JSON without escaping, so names must hold no quotes or
        // backslashes. The callback writes to a local variable, so the answer has to arrive before
        // dispatch returns; without one, the empty string matches no expected envelope.
        table_.dispatch(R"({"cmd":")" + cmd + R"("})", {window, own}, [&](std::string r) { reply = std::move(r); });
        return reply;
    }
    static std::string refused(const std::string& cmd, const std::string& window = "main") {
        return platform::error_envelope(JsonText::string(cmd + " not allowed on window \"" + window + "\""));
    }

    platform::CommandTable table_;
};

TEST_F(PagePermissions, ThePageGetsWhatItUsesOnlyInItsWindowAndOrigin) {
    // Allowed but not built here: the platform does not know them.
    for (const char* op : {"plugin:window|minimize", "plugin:window|start_dragging", "plugin:window|is_minimized",
                           "plugin:window|internal_toggle_maximize", "plugin:clipboard-manager|write_text",
                           "plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled",
                           "plugin:process|restart", "plugin:updater|check", "plugin:updater|download_and_install",
                           "plugin:resources|close", "plugin:event|listen", "plugin:app|version"}) {
        SCOPED_TRACE(op);
        EXPECT_EQ(send(op), platform::error_envelope(JsonText::string("Command " + std::string(op) + " not found")));
        // The refusal comes instead of "not found", so the grant is checked before the handler is
        // looked up.
        EXPECT_EQ(send(op, "other"), refused(op, "other"));
        // Window and operation are both granted here; the origin alone causes the refusal, with a
        // message of its own.
        EXPECT_EQ(
            send(op, "main", false),
            platform::error_envelope(JsonText::string("commands are accepted only from the application's own page")));
    }
    // The program's own commands are outside the grant.
    EXPECT_EQ(send("settings_get", "other"), platform::ok_envelope(JsonText::null()));
}

TEST_F(PagePermissions, EverythingElseIsRefused) {
    // clang-format off
    for (const char* op : {
             "plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|message", "plugin:global-shortcut|register",
             "plugin:global-shortcut|unregister_all", "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
             "plugin:process|exit", "plugin:clipboard-manager|read_text", "plugin:clipboard-manager|clear",
             "plugin:clipboard-manager|write_html", "plugin:clipboard-manager|write_image", "plugin:window|show",
             "plugin:window|hide", "plugin:window|close", "plugin:window|set_focus", "plugin:window|set_size",
             "plugin:window|set_position", "plugin:window|set_title", "plugin:window|set_decorations",
             "plugin:window|set_always_on_top", "plugin:window|create", "plugin:window|unminimize",
             "plugin:window|maximize", "plugin:webview|create_webview", "plugin:webview|set_webview_size",
             "plugin:webview|webview_close", "plugin:shell|execute", "plugin:fs|read_file"}) {
        // clang-format on
        SCOPED_TRACE(op);
        // None of these has a handler either, so one that slipped into the grant would answer "not
        // found" and fail here. The grant goes by operation and not by plugin: write_text of the
        // clipboard is allowed above, while read_text is refused.
        EXPECT_EQ(send(op), refused(op));
    }
}

}  // namespace
}  // namespace kelmor::desktop
