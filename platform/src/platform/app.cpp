#include "platform/app.h"

#include "platform/color_scheme.h"
#include "platform/desktop_ops.h"
#include "platform/file_drop.h"
#include "platform/main_thread.h"
#include "platform/session.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <type_traits>
#include <utility>

#ifndef KELMOR_PLATFORM_AUTOMATION
#define KELMOR_PLATFORM_AUTOMATION 0
#endif
#ifndef KELMOR_PLATFORM_DEVTOOLS
#define KELMOR_PLATFORM_DEVTOOLS 0
#endif

namespace kelmor::platform {

namespace {

void write_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    // One write, so lines of different threads never interleave.
    [[maybe_unused]] const auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

// The desktop's languages for navigator.languages, most preferred first,
// as language tags: "de_DE.UTF-8" and "C" say nothing a page can use.
std::vector<std::string> page_languages() {
    std::vector<std::string> out;
    for (const char* const* name = g_get_language_names(); *name; ++name) {
        std::string tag(*name);
        if (tag == "C" || tag == "POSIX" || tag.find_first_of(".@") != std::string::npos) continue;
        for (char& c : tag)
            if (c == '_') c = '-';
        if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
    }
    return out;
}

bool is_web_link(std::string_view uri) { return uri.starts_with("http://") || uri.starts_with("https://"); }

}  // namespace

struct App::Impl {
    App* self;
    AppConfig config;
    AppHooks hooks;
    CommandTable commands;
    std::string origin;  // "<scheme>://localhost"
    std::vector<std::string> args;
    std::string exe;  // the program's path as it was started; an update may replace the file
    GtkApplication* gtk = nullptr;
    WebKitWebContext* context = nullptr;
    std::unique_ptr<Window> main;
    std::unique_ptr<Updater> updater;
    std::unique_ptr<DesktopColorScheme> color_scheme;
    bool started = false;
    bool automation = false;
    std::atomic<bool> running{false};
    std::atomic<bool> quit_requested{false};
    std::atomic<int> exit_status{0};

    Impl(App* app, AppConfig c, AppHooks h)
        : self(app),
          config(std::move(c)),
          hooks(std::move(h)),
          commands(config.runners, config.permissions),
          origin(config.page.scheme + "://localhost"),
          automation(KELMOR_PLATFORM_AUTOMATION && config.automation) {
        if (!hooks.open_external)
            hooks.open_external = [](const std::string& uri) {
                g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
            };
        add_window_operations();
        add_desktop_operations();
        if (config.updater) add_updater_operations();
    }

    void report(std::string_view line) const {
        if (hooks.report) hooks.report(line);
        else write_line(line);
    }

    bool own_page(std::string_view uri) const {
        return uri.size() > origin.size() && uri.starts_with(origin) && uri[origin.size()] == '/';
    }

    // Whether the document the main frame committed last is our own page.
    // The view's address is no proof of that: after a failed load it still
    // names the address that was asked for, whatever document shows.
    bool own_document = false;
    bool load_has_failed = false;  // the load under way

    bool own_view(WebKitWebView* view) const { return main && main->view() == view && own_document; }

    void load_committed(WebKitWebView* view) {
        WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
        WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
        const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
        own_document = uri && own_page(uri);
        load_has_failed = false;
    }

    // A document that came without the navigation policy's consent (one the
    // engine makes up itself) is replaced by the page once it has loaded;
    // starting that sooner would cut short the load its sender awaits.
    void load_finished(WebKitWebView* view) {
        // A failed load is load_failed's: the window is not loaded twice.
        if (own_document || load_has_failed) return;
        report("the window showed a document that is not the application's page; loading the page again");
        webkit_web_view_load_uri(view, start_page().c_str());
    }

    std::string start_page() const {
        return origin + (config.window.page.starts_with('/') ? "" : "/") + config.window.page;
    }

    // A page whose process keeps ending (one that crashes while it loads), or
    // whose load keeps failing, would be reloaded forever: a few reloads in a
    // short time, then none.
    static constexpr std::size_t kReloads = 3;
    static constexpr std::chrono::seconds kReloadWindow{60};
    std::deque<std::chrono::steady_clock::time_point> reloads;
    bool reloads_given_up = false;
    std::atomic<bool> ending{false};

    bool may_reload(std::string_view giving_up) {
        if (reloads_given_up) return false;
        const auto now = std::chrono::steady_clock::now();
        while (!reloads.empty() && now - reloads.front() > kReloadWindow) reloads.pop_front();
        if (reloads.size() >= kReloads) {
            reloads_given_up = true;
            report(giving_up);
            return false;
        }
        reloads.push_back(now);
        return true;
    }

    void page_process_ended(WebKitWebView* view) {
        // What the page handed over is the application's already.
        if (ending) return;
        if (!may_reload("the page's process keeps ending; the page is not reloaded again")) return;
        report("the page's process ended; reloading the page");
        webkit_web_view_reload(view);
    }

    // Returns whether the failure is handled: WebKit's own error page would
    // be a document that is not ours, and the window would stay on it.
    bool load_failed(WebKitWebView* view, const char* uri, const GError* error) {
        load_has_failed = true;
        // A load stopped for a newer one, or a refused navigation: nothing is lost.
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
            return true;
        own_document = false;
        if (!may_reload("the page keeps failing to load; it is not loaded again")) return true;
        report(std::string("the page failed to load (") + (error ? error->message : "no reason given") +
               (uri && own_page(uri) ? "" : ", at an address not the application's own") + "); loading it again");
        webkit_web_view_load_uri(view, start_page().c_str());
        return true;
    }

    void add_window_operations();
    void add_desktop_operations();
    void add_updater_operations();
    AutostartEntry autostart_entry() const {
        std::vector<std::string> argv{exe};
        argv.insert(argv.end(), config.autostart_args.begin(), config.autostart_args.end());
        return {g_get_user_config_dir(), config.name, std::move(argv)};
    }
    void start();
    void create_context();
    void create_window();
    void close_window();
    void serve(WebKitURISchemeRequest* request);
    // The logout held while the session_query hook gives a reason.
    guint logout_hold = 0;
    std::string hold_reason;
    guint hold_check = 0;
    void session_query_end();
    void hold_logout(const std::optional<std::string>& reason);

    void export_quit();

    void quit(int status) {
        exit_status = status;
        quit_requested = true;
        running = false;
        post_to_main([this] {
            if (gtk) g_application_quit(G_APPLICATION(gtk));
        });
    }
};

// The framework's own operations the page may call, each checked against the
// grant. They act on the window whose page called.
void App::Impl::add_window_operations() {
    using Op = void (Window::*)();
    const std::pair<const char*, Op> actions[] = {
        {"plugin:window|minimize", &Window::minimize},
        {"plugin:window|unminimize", &Window::unminimize},
        {"plugin:window|start_dragging", &Window::start_dragging},
        {"plugin:window|show", &Window::show},
        {"plugin:window|hide", &Window::hide},
        {"plugin:window|set_focus", &Window::focus},
        {"plugin:window|internal_toggle_maximize", &Window::toggle_maximize},
    };
    for (const auto& [name, op] : actions) {
        commands.add_operation(name, RunOn::main, [this, op](const Call& call) -> Answer {
            Window* w = self->window(call.window());
            if (!w) return tl::unexpected(JsonText::string("window not found"));
            (w->*op)();
            return JsonText::null();
        });
    }
    using Query = bool (Window::*)() const;
    const std::pair<const char*, Query> queries[] = {
        {"plugin:window|is_visible", &Window::visible},
        {"plugin:window|is_minimized", &Window::minimized},
    };
    for (const auto& [name, query] : queries) {
        commands.add_operation(name, RunOn::main, [this, query](const Call& call) -> Answer {
            Window* w = self->window(call.window());
            if (!w) return tl::unexpected(JsonText::string("window not found"));
            return JsonText::of(nlohmann::json((w->*query)()));
        });
    }
    commands.add_operation("plugin:window|close", RunOn::main, [this](const Call& call) -> Answer {
        if (!self->window(call.window())) return tl::unexpected(JsonText::string("window not found"));
        post_to_main([this] { close_window(); });
        return JsonText::null();
    });
}

namespace {

template <typename T>
Answer answer(const tl::expected<T, PlatformError>& done) {
    if (!done) return tl::unexpected(JsonText::string(done.error().message()));
    if constexpr (std::is_void_v<T>) return JsonText::null();
    else return JsonText::of(nlohmann::json(*done));
}

}  // namespace

// The desktop services the page reaches through operations (checked against
// the grant like the window's).
void App::Impl::add_desktop_operations() {
    commands.add_operation("plugin:clipboard-manager|write_text", RunOn::main, [](const Call& call) -> Answer {
        auto text = call.arg<std::string>("text");
        if (!text) return tl::unexpected(text.error());
        write_clipboard_text(*text);
        return JsonText::null();
    });
    // The entry is a file: never written on the main thread.
    commands.add_operation("plugin:autostart|enable", RunOn::blocking,
                           [this](const Call&) { return answer(enable_autostart(autostart_entry())); });
    commands.add_operation("plugin:autostart|disable", RunOn::blocking,
                           [this](const Call&) { return answer(disable_autostart(autostart_entry())); });
    commands.add_operation("plugin:autostart|is_enabled", RunOn::blocking,
                           [this](const Call&) { return answer(autostart_enabled(autostart_entry())); });
    commands.add_operation("plugin:process|restart", RunOn::main, [this](const Call&) -> Answer {
        std::vector<std::string> argv = args;
        if (argv.empty()) argv.emplace_back();
        argv.front() = exe;
        GDBusConnection* bus = gtk ? g_application_get_dbus_connection(G_APPLICATION(gtk)) : nullptr;
        return tl::unexpected(JsonText::string(platform::restart(bus, config.id, argv).message()));
    });
}

// The updater's release handles are resources the page closes.
// "plugin:updater|check" {timeout?: ms} answers null or {rid, currentVersion,
// version, date, body}; "…|download", "…|install" and "…|download_and_install"
// take {rid, timeout?: ms} and answer null; "plugin:resources|close" {rid}
// drops the handle. Failures are plain texts, or what the update_failed hook
// makes of them.
void App::Impl::add_updater_operations() {
    updater = std::make_unique<Updater>(*config.updater);
    using namespace std::chrono_literals;
    const auto timeout = [](const Call& call,
                            std::chrono::milliseconds fallback) -> tl::expected<std::chrono::milliseconds, JsonText> {
        auto ms = call.optional_arg<std::uint64_t>("timeout");
        if (!ms) return tl::unexpected(ms.error());
        return *ms ? std::chrono::milliseconds(**ms) : fallback;
    };
    const auto failed = [this](const UpdateError& e) -> Answer {
        return tl::unexpected(hooks.update_failed ? hooks.update_failed(e) : JsonText::string(e.message()));
    };
    commands.add_operation(
        "plugin:updater|check", RunOn::blocking, [this, timeout, failed](const Call& call) -> Answer {
            auto wait = timeout(call, 30s);
            if (!wait) return tl::unexpected(wait.error());
            auto found = updater->check(*wait);
            if (!found) return failed(found.error());
            if (!*found) return JsonText::null();
            const Release& r = (*found)->release;
            nlohmann::ordered_json out;
            out["rid"] = (*found)->rid;
            out["currentVersion"] = updater->config().current_version;
            out["version"] = r.version;
            out["date"] = r.pub_date ? nlohmann::ordered_json(*r.pub_date) : nlohmann::ordered_json();
            out["body"] = r.notes ? nlohmann::ordered_json(*r.notes) : nlohmann::ordered_json();
            return JsonText::of(out);
        });
    const auto run = [this, timeout, failed](const Call& call, bool download, bool install) -> Answer {
        auto rid = call.arg<std::uint64_t>("rid");
        if (!rid) return tl::unexpected(rid.error());
        auto wait = timeout(call, 30min);
        if (!wait) return tl::unexpected(wait.error());
        if (download)
            if (auto done = updater->download(*rid, *wait); !done) return failed(done.error());
        if (install)
            if (auto done = updater->install(*rid); !done) return failed(done.error());
        return JsonText::null();
    };
    commands.add_operation("plugin:updater|download", RunOn::blocking,
                           [run](const Call& call) { return run(call, true, false); });
    commands.add_operation("plugin:updater|install", RunOn::blocking,
                           [run](const Call& call) { return run(call, false, true); });
    commands.add_operation("plugin:updater|download_and_install", RunOn::blocking,
                           [run](const Call& call) { return run(call, true, true); });
    commands.add_operation("plugin:resources|close", RunOn::main, [this](const Call& call) -> Answer {
        auto rid = call.arg<std::uint64_t>("rid");
        if (!rid) return tl::unexpected(rid.error());
        updater->close(*rid);
        return JsonText::null();
    });
}

void App::Impl::create_context() {
    gchar* data = g_build_filename(g_get_user_data_dir(), config.id.c_str(), "webview", nullptr);
    gchar* cache = g_build_filename(g_get_user_cache_dir(), config.id.c_str(), "webview", nullptr);
    auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                             data, "base-cache-directory", cache, nullptr));
    g_free(data);
    g_free(cache);
    context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // The page is one local document that never navigates away: the page
    // cache and the large memory caches of a browser hold nothing it reuses.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    const auto languages = page_languages();
    if (!languages.empty()) {
        std::vector<const gchar*> list;
        for (const auto& l : languages) list.push_back(l.c_str());
        list.push_back(nullptr);
        webkit_web_context_set_preferred_languages(context, list.data());
    }

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, config.page.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config.page.scheme.c_str());
    webkit_web_context_register_uri_scheme(
        context, config.page.scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->serve(request); }, this,
        nullptr);

    // Compiled out where automation is off: such a library has no call that allows it.
    if constexpr (KELMOR_PLATFORM_AUTOMATION) {
        if (!automation) return;
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                             auto* impl = static_cast<Impl*>(data);
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, impl->config.name.c_str());
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                                  auto* i = static_cast<Impl*>(d);
                                                  return i->main ? i->main->view() : nullptr;
                                              }),
                                              impl);
                         }),
                         this);
    }
}

void App::Impl::serve(WebKitURISchemeRequest* request) {
    auto fail = [&](const char* why) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    };
    // Only our own view, and only the one host, get the page's files.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (!main || view != main->view()) return fail("not the application's window");
    // The path is decoded here, not by the parser: one that decodes to no
    // text (a NUL, bytes that are not UTF-8, a stray "%") is an unknown path
    // like any other and gets the page's fallback, never a failed load.
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request),
                            static_cast<GUriFlags>(G_URI_FLAGS_ENCODED_PATH | G_URI_FLAGS_PARSE_RELAXED), nullptr);
    if (!uri) return fail("malformed address");
    const bool right_host = g_strcmp0(g_uri_get_host(uri), "localhost") == 0;
    std::string path = g_uri_get_path(uri);
    g_uri_unref(uri);
    if (gchar* decoded = g_uri_unescape_string(path.c_str(), nullptr)) {
        if (g_utf8_validate(decoded, -1, nullptr)) path = decoded;
        g_free(decoded);
    }
    if (!right_host) return fail("unknown host");
    if (!config.page.assets) return fail("no page");
    auto served = serve_asset(*config.page.assets, path, config.page.policy);
    if (!served) {
        report(served.error().message());
        return fail("unreadable file");
    }
    GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream,
                                                                       static_cast<gint64>(served->body.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    // WebKit drops a content type set apart from the header list, so the
    // list carries it.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    if (served->content_security_policy)
        soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

namespace {

// The page's message handler: each message is dispatched; the answer goes
// back through the reply, always on the main thread.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

void give_reply(PendingReply* pending, const std::string& envelope) {
    // WebKit may only be called from the main loop's thread.
    assert(on_main_thread());
    JSCValue* value = jsc_value_new_string(pending->context, envelope.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    WebKitWebView* view = impl->main ? impl->main->view() : nullptr;
    Caller caller{impl->main ? impl->main->label() : std::string(), view && impl->own_view(view)};
    if (!caller.own_origin) impl->report("a command from a document that is not the application's page was refused");
    gchar* text = jsc_value_to_json(value, 0);
    const std::string message = text ? text : "";
    g_free(text);
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    impl->commands.dispatch(message, caller, [pending](std::string envelope) {
        if (on_main_thread()) {
            give_reply(pending, envelope);
            return;
        }
        post_to_main([pending, envelope = std::move(envelope)] { give_reply(pending, envelope); });
    });
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // The page has no frames. WebKit does not tell which frame posts a
        // message, so a frame showing one of our own files (even sandboxed,
        // with an opaque origin) would pass the origin check: no frame's
        // document is ever let in.
        if (webkit_response_policy_decision_is_main_frame_main_resource(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
            return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && impl->own_page(target)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Everything else stays out of the window; a web link the user clicked
    // opens in the desktop's browser instead.
    if (is_web_link(target) &&
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        webkit_navigation_action_is_user_gesture(action))
        impl->hooks.open_external(target);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Keeps the editing entries of the page's context menu; navigation entries
// such as Reload would throw away what the user typed.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer) {
    static constexpr WebKitContextMenuAction kKept[] = {
        WEBKIT_CONTEXT_MENU_ACTION_COPY,
        WEBKIT_CONTEXT_MENU_ACTION_CUT,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_DELETE,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
        WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
        WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
        WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
        WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
        WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
        WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
    };
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* l = items; l; l = l->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
        if (webkit_context_menu_item_is_separator(item)) continue;
        const auto action = webkit_context_menu_item_get_stock_action(item);
        if (std::find(std::begin(kKept), std::end(kKept), action) == std::end(kKept))
            webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    bool any = false;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next)
        any = any || !webkit_context_menu_item_is_separator(WEBKIT_CONTEXT_MENU_ITEM(l->data));
    return any ? FALSE : TRUE;
}

}  // namespace

void App::Impl::create_window() {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, KELMOR_PLATFORM_DEVTOOLS);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, config.page.console_to_stdout);
    // One small window of text and forms, drawn by the CPU: the web process
    // then loads no GL driver and keeps no GL buffers (with Mesa's software
    // driver, 80 of its 190 MB at idle). WebGL, which the page never uses,
    // is all that is lost.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string signal = "script-message-with-reply-received::" + config.page.message_handler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, config.page.message_handler.c_str(),
                                                                           nullptr);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                              "user-content-manager", content, "is-controlled-by-automation",
                                              automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
    watch_file_drops(view,
                     [this](std::string_view event, const JsonText& payload) { (void)self->emit(event, payload); });
    // No window is ever opened for the page.
    g_signal_connect(
        view, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }), nullptr);
    // Camera, microphone, location, notifications: the page gets none.
    g_signal_connect(view, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                         webkit_permission_request_deny(request);
                         return TRUE;
                     }),
                     nullptr);
    // The page asks to close (window.close(), or WebDriver ending its session):
    // only an automation client gets that, and then the window really closes.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         // Posted: the view must not be destroyed inside its own signal.
                         if (impl->automation) post_to_main([impl] { impl->close_window(); });
                     }),
                     this);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         if (event == WEBKIT_LOAD_STARTED) impl->load_has_failed = false;
                         if (event == WEBKIT_LOAD_COMMITTED) impl->load_committed(v);
                         if (event == WEBKIT_LOAD_FINISHED) impl->load_finished(v);
                     }),
                     this);
    g_signal_connect(
        view, "load-failed",
        G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) -> gboolean {
            return static_cast<Impl*>(data)->load_failed(v, uri, error);
        }),
        this);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer data) {
                         static_cast<Impl*>(data)->page_process_ended(v);
                     }),
                     this);

    GtkWindow* window = make_gtk_window(config.window, view);
    gtk_application_add_window(gtk, window);
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* impl = static_cast<Impl*>(data);
                         if (!impl->main) return TRUE;
                         const auto action = impl->hooks.close_requested
                                                 ? impl->hooks.close_requested(*impl->self, *impl->main)
                                                 : CloseAction::close;
                         if (action == CloseAction::close) post_to_main([impl] { impl->close_window(); });
                         return TRUE;
                     }),
                     this);
    main = std::make_unique<Window>(config.window, window, view);
    if (config.window.visible) main->show();
}

void App::Impl::close_window() {
    if (!main) return;
    main.reset();
    quit(0);
}

void App::Impl::export_quit() {
    if (!hooks.quit_requested) return;
    GSimpleAction* action = g_simple_action_new("quit", nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         impl->hooks.quit_requested(*impl->self);
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(gtk), G_ACTION(action));
    g_object_unref(action);
    const char* accels[] = {"<Control>q", nullptr};
    gtk_application_set_accels_for_action(gtk, "app.quit", accels);
}

void App::Impl::session_query_end() {
    if (!hooks.session_query) return;
    hold_logout(hooks.session_query(*self));
    if (!logout_hold || hold_check) return;
    hold_check = g_timeout_add(500, G_SOURCE_FUNC(+[](gpointer data) -> gboolean {
                                   auto* impl = static_cast<Impl*>(data);
                                   impl->hold_logout(impl->hooks.session_query(*impl->self));
                                   if (impl->logout_hold) return G_SOURCE_CONTINUE;
                                   impl->hold_check = 0;
                                   return G_SOURCE_REMOVE;
                               }),
                               this);
}

// Held with the session manager's own inhibitor, which its logout dialog
// lists with the reason; a new reason replaces the hold. Asked for in the
// session manager's own terms rather than GTK's: GNOME Shell finds the
// application by the desktop file the id names, and takes an application id
// that itself ends in ".desktop" (as "app.kelmor.desktop") for a file name.
void App::Impl::hold_logout(const std::optional<std::string>& reason) {
    if (logout_hold && reason && *reason == hold_reason) return;
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gtk));
    const auto call = [&](const char* method, GVariant* args, const GVariantType* reply) {
        GError* error = nullptr;
        GVariant* answer = g_dbus_connection_call_sync(bus, "org.gnome.SessionManager", "/org/gnome/SessionManager",
                                                       "org.gnome.SessionManager", method, args, reply,
                                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
        if (!answer) report(std::string("the session manager did not answer ") + method + ": " + error->message);
        g_clear_error(&error);
        return answer;
    };
    if (logout_hold) {
        if (GVariant* done = call("Uninhibit", g_variant_new("(u)", logout_hold), nullptr)) g_variant_unref(done);
        logout_hold = 0;
    }
    if (!reason || !bus) return;
    hold_reason = *reason;
    constexpr guint32 kLogout = 1;
    const std::string desktop_file = config.id + ".desktop";
    if (GVariant* cookie = call("Inhibit",
                                g_variant_new("(susu)", desktop_file.c_str(), 0u, hold_reason.c_str(), kLogout),
                                G_VARIANT_TYPE("(u)"))) {
        g_variant_get(cookie, "(u)", &logout_hold);
        g_variant_unref(cookie);
    }
}

void App::Impl::start() {
    started = true;
    running = true;
    // The process lives until quit, also while its window is hidden.
    g_application_hold(G_APPLICATION(gtk));
    g_set_application_name(config.name.c_str());
    create_context();
    // The engine has taken its thread-suspension signal by now.
    guard_engine_signal();
    create_window();
    export_quit();
    // Asked for before the setup hook runs, so that WebKit starts its page
    // and network processes meanwhile. None of the page runs sooner: its
    // files are served and its messages answered on this thread, after the
    // hook has returned.
    webkit_web_view_load_uri(main->view(), start_page().c_str());
    if (hooks.setup) {
        auto done = hooks.setup(*self);
        if (!done) {
            report("Failed to setup app: error encountered during setup hook: " + done.error());
            quit(1);
            return;
        }
    }
}

App::App(AppConfig config, AppHooks hooks) : impl_(std::make_unique<Impl>(this, std::move(config), std::move(hooks))) {}

App::~App() {
    if (impl_->hold_check) g_source_remove(impl_->hold_check);
    impl_->color_scheme.reset();
    impl_->main.reset();
    if (impl_->context) g_object_unref(impl_->context);
    if (impl_->gtk) g_object_unref(impl_->gtk);
}

int App::run(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) impl_->args.emplace_back(argv[i]);
    // Before anything of GTK's or the web engine's makes them, open to all
    // that the umask allows. Without them the stores report their own errors.
    if (auto made = make_user_folders(impl_->config.id); !made) impl_->report(made.error().message());
    // Started from an AppImage, the executable lies in its temporary mount:
    // the restart and the start-at-login entry name the image itself.
    impl_->exe = running_program_file().string();
    if (impl_->exe.empty() && argc > 0) impl_->exe = argv[0];
    impl_->gtk = gtk_application_new(impl_->config.id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    // A client of the session manager, which asks it before a logout and
    // tells it when the session ends.
    if (impl_->hooks.session_query || impl_->hooks.session_ends) {
        g_object_set(impl_->gtk, "register-session", TRUE, nullptr);
        g_signal_connect(impl_->gtk, "query-end", G_CALLBACK(+[](GtkApplication*, gpointer data) {
                             static_cast<Impl*>(data)->session_query_end();
                         }),
                         impl_.get());
    }
    g_signal_connect(impl_->gtk, "command-line",
                     G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer data) -> int {
                         auto* impl = static_cast<Impl*>(data);
                         if (!g_application_command_line_get_is_remote(line)) {
                             if (!impl->started) impl->start();
                             return 0;
                         }
                         // A later launch: hand its arguments over, and it ends with 0.
                         int n = 0;
                         gchar** argv = g_application_command_line_get_arguments(line, &n);
                         std::vector<std::string> args(argv, argv + n);
                         g_strfreev(argv);
                         const gchar* cwd = g_application_command_line_get_cwd(line);
                         if (impl->hooks.second_instance)
                             impl->hooks.second_instance(*impl->self, std::move(args), cwd ? cwd : "");
                         return 0;
                     }),
                     impl_.get());
    const int status = g_application_run(G_APPLICATION(impl_->gtk), argc, argv);
    // Only the session manager's end of the session stops the loop unasked:
    // the hook's ending needs the loop (the page's answer comes through it).
    if (impl_->started && !impl_->quit_requested && impl_->hooks.session_ends) {
        impl_->hooks.session_ends(*this);
        while (!impl_->quit_requested) g_main_context_iteration(nullptr, TRUE);
    }
    impl_->running = false;
    impl_->main.reset();
    return impl_->quit_requested ? impl_->exit_status.load() : status;
}

CommandTable& App::commands() { return impl_->commands; }

Window* App::window(std::string_view label) {
    return impl_->main && impl_->main->label() == label ? impl_->main.get() : nullptr;
}

tl::expected<void, PlatformError> App::emit(std::string_view event, const JsonText& payload) {
    if (!impl_->running) return tl::unexpected(PlatformError("the application is not running"));
    std::string script = event_script(impl_->config.page.emit_function, event, payload);
    post_to_main([impl = impl_.get(), script = std::move(script)] {
        // Events go only to the application's own page.
        if (!impl->main || !impl->own_view(impl->main->view())) return;
        webkit_web_view_evaluate_javascript(impl->main->view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    });
    return {};
}

void App::post(std::function<void()> job) { post_to_main(std::move(job)); }

void App::follow_color_scheme() {
    if (impl_->color_scheme || !impl_->gtk) return;
    impl_->color_scheme =
        std::make_unique<DesktopColorScheme>(g_application_get_dbus_connection(G_APPLICATION(impl_->gtk)));
}

void App::quit(int status) { impl_->quit(status); }

void App::stop_page_reloads() { impl_->ending = true; }

const std::vector<std::string>& App::args() const { return impl_->args; }

const AppConfig& App::config() const { return impl_->config; }

}  // namespace kelmor::platform
