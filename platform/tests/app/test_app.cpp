// A small application on the platform layer that the window tests drive: the
// test page embedded through the real asset pipeline, one command for each way
// a command can run, and a line on standard output for everything a test waits for.
//
// Flags: --automation (WebDriver may drive it), --show (show the window after
// setup), --keep-on-close (a close request hides the window), --fail-setup,
// --page-crashes (the page's process is ended each time the page is ready),
// --damaged-page (the window's page is a file whose bytes are damaged),
// --ask-permissions (the page asks for every permission once it is ready and
// the answers are written out), --update-endpoint=, --update-key=,
// --update-ca= and --update-target= (the updater, with that manifest address,
// public key, trusted CA file and program file). Under automation WebDriver itself answers
// camera and microphone requests, so the last one runs without it.
#include "platform/app.h"
#include "platform/main_thread.h"
#include "platform_test_page.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace platform = kelmor::platform;
using platform::Answer;
using platform::Call;
using platform::JsonText;
using platform::RunOn;

namespace {

// One whole line per event, flushed at once: tests read these from a pipe.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

// The value of "--name=value", or nothing.
std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view name) {
    const std::string prefix = std::string(name) + "=";
    for (const auto& a : args)
        if (a.starts_with(prefix)) return a.substr(prefix.size());
    return std::nullopt;
}

nlohmann::ordered_json thread_report(const Call& call) {
    nlohmann::ordered_json out;
    out["value"] = call.args().value("value", nlohmann::json());
    out["onMainThread"] = platform::on_main_thread();
    return out;
}

// A 32 x 32 icon: a red square on transparent ground.
std::vector<unsigned char> icon_pixels() {
    std::vector<unsigned char> px(32 * 32 * 4, 0);
    for (int y = 8; y < 24; ++y)
        for (int x = 8; x < 24; ++x) {
            auto* p = &px[static_cast<std::size_t>((y * 32 + x) * 4)];
            p[0] = 0xff;
            p[3] = 0xff;
        }
    return px;
}

// The test page's files and one more whose bytes are damaged, so that a
// test can make a load of the application's own page fail.
const platform::AssetTable& page_assets() {
    static const unsigned char garbage[] = {0xde, 0xad, 0xbe, 0xef};
    static const std::vector<platform::EmbeddedAsset> assets = [] {
        const auto page = test_page::assets().assets;
        std::vector<platform::EmbeddedAsset> all(page.begin(), page.end());
        all.push_back({"/damaged.html", garbage, 64, {}});
        return all;
    }();
    static const platform::AssetTable table{assets};
    return table;
}

std::mutex links_lock;
std::vector<std::string> opened_links;
std::vector<std::string> frame_calls;  // main thread only

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);

    platform::AppConfig config;
    config.id = "test.platform.WindowApp";
    config.name = "platform-test-app";
    config.version = "0.0.1";
    config.window.label = "main";
    config.window.title = "Platform test";
    config.window.width = 420;
    config.window.height = 520;
    config.window.min_width = 320;
    config.window.min_height = 400;
    config.window.decorations = false;
    config.window.skip_taskbar = true;
    const auto icon = icon_pixels();
    config.window.icon = platform::RgbaImage{32, 32, icon};
    config.page.scheme = "kelmor";
    config.page.message_handler = "kelmor";
    config.page.emit_function = "__kelmorEmit";
    config.page.assets = &page_assets();
    config.page.policy.content_security_policy =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
        "connect-src 'none'";
    config.page.console_to_stdout = true;
    config.permissions.windows = {"main"};
    config.permissions.allowed = {"plugin:window|minimize",
                                  "plugin:window|is_visible",
                                  "plugin:window|start_dragging",
                                  "plugin:updater|check",
                                  "plugin:updater|download",
                                  "plugin:updater|install",
                                  "plugin:updater|download_and_install",
                                  "plugin:resources|close"};
    if (const auto endpoint = flag_value(args, "--update-endpoint")) {
        platform::UpdaterConfig updater;
        updater.endpoints = {*endpoint};
        updater.public_key = flag_value(args, "--update-key").value_or("");
        updater.ca_file = flag_value(args, "--update-ca").value_or("");
        updater.program_file = flag_value(args, "--update-target").value_or("");
        updater.current_version = config.version;
        updater.user_agent = "platform-test-app/0.0.1";
        config.updater = std::move(updater);
    }
    config.automation = has_flag(args, "--automation");
    const bool show = has_flag(args, "--show");
    const bool keep_on_close = has_flag(args, "--keep-on-close");
    const bool fail_setup = has_flag(args, "--fail-setup");
    const bool page_crashes = has_flag(args, "--page-crashes");
    if (has_flag(args, "--damaged-page")) config.window.page = "damaged.html";
    const bool ask_permissions = has_flag(args, "--ask-permissions");

    platform::AppHooks hooks;
    hooks.open_external = [](const std::string& uri) {
        std::lock_guard lock(links_lock);
        opened_links.push_back(uri);
        say("opened " + uri);
    };
    hooks.second_instance = [](platform::App&, std::vector<std::string> args, std::string cwd) {
        args.erase(args.begin());  // the program path differs between build folders
        say("second-instance " + nlohmann::json(args).dump() + " " + cwd);
    };
    if (keep_on_close)
        hooks.close_requested = [](platform::App&, platform::Window& w) {
            say("close-requested");
            w.hide();
            return platform::CloseAction::keep;
        };
    hooks.setup = [&](platform::App& app) -> tl::expected<void, std::string> {
        if (fail_setup) return tl::unexpected(std::string("the test asked for it"));
        auto& commands = app.commands();
        commands.add("ready", RunOn::main, [&app, page_crashes, ask_permissions](const Call&) -> Answer {
            say("page-ready");
            if (page_crashes) app.post([&app] { webkit_web_view_terminate_web_process(app.window("main")->view()); });
            // Run from here, the script counts as the user's doing, as a
            // click would (notifications are only asked for after one).
            if (ask_permissions)
                webkit_web_view_evaluate_javascript(
                    app.window("main")->view(),
                    "window.askPermissions().then(r => window.call('permissions_answered', r))", -1, nullptr, nullptr,
                    nullptr, nullptr, nullptr);
            return JsonText::null();
        });
        commands.add("permissions_answered", RunOn::main, [](const Call& c) -> Answer {
            say("permissions " + c.args().dump());
            return JsonText::null();
        });
        commands.add("echo_main", RunOn::main, [](const Call& c) -> Answer { return JsonText::of(thread_report(c)); });
        commands.add("echo_task", RunOn::task, [](const Call& c) -> Answer { return JsonText::of(thread_report(c)); });
        commands.add("echo_blocking", RunOn::blocking,
                     [](const Call& c) -> Answer { return JsonText::of(thread_report(c)); });
        commands.add("add", RunOn::main, [](const Call& c) -> Answer {
            auto a = c.arg<std::uint64_t>("a");
            if (!a) return tl::unexpected(a.error());
            auto b = c.optional_arg<std::uint64_t>("b");
            if (!b) return tl::unexpected(b.error());
            return JsonText::of(nlohmann::json(*a + b->value_or(0)));
        });
        commands.add("fail", RunOn::task, [](const Call&) -> Answer {
            nlohmann::ordered_json error;
            error["zeta"] = "last letter first";
            error["kind"] = "test";
            error["alpha"] = 1;
            return tl::unexpected(JsonText::of(error));
        });
        commands.add("throw", RunOn::blocking, [](const Call&) -> Answer { throw std::runtime_error("boom"); });
        // Emits the event {name, payload} from another thread; the payload is
        // JSON text, read with its members in order.
        commands.add("emit_from_worker", RunOn::main, [&app](const Call& c) -> Answer {
            const auto name = c.arg<std::string>("name");
            if (!name) return tl::unexpected(name.error());
            const auto text = c.arg<std::string>("payload");
            if (!text) return tl::unexpected(text.error());
            const auto payload = nlohmann::ordered_json::parse(*text);
            std::thread([&app, name = *name, payload] {
                auto sent = app.emit(name, JsonText::of(payload));
                if (!sent) say("emit failed: " + sent.error().message());
            }).detach();
            return JsonText::null();
        });
        // What a frame of the page managed to call.
        commands.add("frame_called", RunOn::main, [](const Call& c) -> Answer {
            frame_calls.push_back(c.args().value("frame", std::string()));
            return JsonText::null();
        });
        commands.add("frame_calls", RunOn::main,
                     [](const Call&) -> Answer { return JsonText::of(nlohmann::json(frame_calls)); });
        commands.add("opened_links", RunOn::main, [](const Call&) -> Answer {
            std::lock_guard lock(links_lock);
            return JsonText::of(nlohmann::json(opened_links));
        });
        platform::Window* window = app.window("main");
        if (ask_permissions) {
            // Fake cameras and microphones, so that the page's requests for
            // them reach the permission check.
            WebKitSettings* settings = webkit_web_view_get_settings(window->view());
            webkit_settings_set_enable_media_stream(settings, TRUE);
            webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
        }
        g_signal_connect(window->gtk_window(), "map-event",
                         G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                             say("mapped " + std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(w))));
                             return FALSE;
                         }),
                         nullptr);
        if (show) {
            window->show();
            window->focus();
        }
        say("ready");
        return {};
    };

    platform::App app(std::move(config), std::move(hooks));
    return app.run(argc, argv);
}
