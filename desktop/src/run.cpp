#include "run.h"

#include "app_config.h"
#include "base/fsutil.h"
#include "base/report.h"
#include "commands/dispatch.h"
#include "ending.h"
#include "error.h"
#include "kelmor/version.h"
#include "logout.h"
#include "platform/session.h"
#include "start_shortcut.h"
#include "store/restart_mark.h"
#include "store/secrets/keychain.h"
#include "tray.h"
#include "window.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

namespace kelmor::desktop {

namespace {

constexpr std::string_view kAutostart = "--autostart";

constexpr const char* kUsage = "Usage: kelmor-desktop [--autostart]\n"
                               "       kelmor-desktop --version | --help\n"
                               "\n"
                               "Dictation, reading aloud and AI actions on your texts, with your own API keys.\n"
                               "Starting it again while it runs shows its window.\n"
                               "\n"
                               "  --autostart  start with the window in the tray (minimized where the desktop\n"
                               "               shows no tray), as at login\n"
                               "  --version    print the version and end\n"
                               "  --help       print this help and end\n";

[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    // Worker threads may still run; nothing is saved at exit.
    ::_exit(status);
}

struct ConfigBuild {
    std::optional<ApplicationConfig> config;
    std::string error;
};

void* build_config(void* out) {
    pthread_setname_np(pthread_self(), "kelmor-config");
    auto* build = static_cast<ConfigBuild*>(out);
    try {
        build->config = application_config();
    } catch (const std::exception& e) {
        build->error = e.what();
    } catch (...) {
        build->error = "an unknown failure";
    }
    return nullptr;
}

// The configuration is built on a thread with an 8 MiB stack, whatever the
// main thread's stack is.
ApplicationConfig configuration() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::size_t{8} << 20);
    ConfigBuild build;
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, build_config, &build);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        report(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
        end_process(101);
    }
    pthread_join(thread, nullptr);
    if (!build.config) {
        report("the built-in configuration could not be built: " + build.error);
        end_process(101);
    }
    return std::move(*build.config);
}

template <typename E>
tl::unexpected<std::string> failed(const E& error) {
    return tl::unexpected(std::string(error.message()));
}

tl::expected<void, std::string> setup(Shell& shell, const ApplicationConfig& config,
                                      const RunOptionsForTesting& options) {
    platform::App& app = *shell.app;
    // First, so that the portal's answer is on its way while the rest is set up.
    app.follow_color_scheme();
    auto config_dir = platform::user_config_dir(config.identifier);
    if (!config_dir) return failed(config_dir.error());
    auto state = AppState::load(*config_dir / "settings.json");
    if (!state) return failed(state.error());
    const settings::UiLanguage language = state->settings().ui_language.value_or(settings::UiLanguage::En);
    shell.state = std::make_unique<AppState>(std::move(*state));

    auto data_dir = platform::user_data_dir(config.identifier);
    if (!data_dir) return failed(data_dir.error());
    auto services = Services::create(*data_dir, options.endpoints.value_or(providers::Endpoints::defaults()),
                                     options.secrets);
    if (!services) return failed(services.error());
    shell.services = std::move(*services);
    ending::set_up(*shell.services);
    commands::register_commands(shell);
    // The page says what the keyring waits for while it waits for the user
    // (the prompt's name, null once the wait ends), and hears of a recording
    // that waited in memory and is kept now.
    secrets::keychain::watch_prompts([&app](std::optional<secrets::keychain::PromptShown> shown) {
        ignore_error(app.emit("keychain://prompt",
                              shown ? platform::JsonText::string(shown->name()) : platform::JsonText::null()),
                     "the page may be gone; the call's own answer follows");
    });
    auto told = [&app](const dictation::Dictation::KeptLater& kept) {
        json::OrderedJson payload = json::OrderedJson::object();
        payload["id"] = kept.id;
        payload["recording"] = unsent::to_json(kept.recording);
        ignore_error(app.emit("dictation://kept", platform::JsonText::of(payload)),
                     "the page lists kept recordings again when it loads");
    };
    shell.keeper = options.keep_waiting_every
                       ? std::make_unique<WaitingKeeper>(shell.services->dictation, told, *options.keep_waiting_every)
                       : std::make_unique<WaitingKeeper>(shell.services->dictation, told);

    if (auto made = tray::create(app, language); !made) return failed(made.error());
    if (platform::Window* w = app.window(kMainWindow)) w->set_skip_taskbar(tray::host_shown());
    auto hot_keys = options.hot_keys_display ? std::make_unique<platform::X11HotKeys>(*options.hot_keys_display)
                                             : nullptr;
    shell.state->shortcut_registered().store(register_shortcut_at_start(shell, std::move(hot_keys)));

    const auto mark = restart_mark::take(shell.services->restart_mark, fsutil::unix_seconds(), config.version);
    const bool shown = mark ? *mark == restart_mark::Window::shown : !started_at_login(app.args());
    start_main(app, shown);

    if (options.after_setup) options.after_setup(shell);
    return {};
}

void on_second_instance(platform::App& app, const std::vector<std::string>& args) {
    if (std::find(args.begin(), args.end(), kAutostart) != args.end()) return;
    show_main(app);
}

}  // namespace

std::optional<std::string_view> unknown_argument(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg != kAutostart && arg != "--version" && arg != "--help" && arg != "-h") return arg;
    }
    return std::nullopt;
}

std::optional<Printed> asked_to_print(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--version") return Printed::version;
        if (arg == "--help" || arg == "-h") return Printed::usage;
    }
    return std::nullopt;
}

bool started_at_login(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), kAutostart) != args.end();
}

void run(int argc, char** argv, RunOptionsForTesting options) {
    // Lives until the process ends; commands reach it through the handlers.
    static Shell shell;
    static std::optional<ApplicationConfig> config;

    platform::AppHooks hooks;
    // The framework's services, in this order:
    //  1. the single running instance, over the session bus: a later launch
    //     hands over its arguments and ends with 0;
    hooks.second_instance = [](platform::App& app, std::vector<std::string> args, std::string /*cwd*/) {
        on_second_instance(app, args);
    };
    //  2. clipboard writing, 3. global shortcuts: join with the page's
    //     operations and the shortcut;
    //  4. opening URLs: links the user follows in the page go to the
    //     desktop's default handler (the platform's own behaviour);
    //  5. file dialogs, 6. start at login ("--autostart"), 7. the updater,
    //  8. process control: join with the commands and page operations that use them;
    //  the updater's failures reach the page as command errors, by their code.
    hooks.update_failed = [](const platform::UpdateError& e) { return to_reply(CommandError(e)); };
    hooks.setup = [&options](platform::App&) { return setup(shell, *config, options); };
    // Closing the window only puts it away.
    hooks.close_requested = [](platform::App& app, platform::Window&) {
        put_away_main(app);
        return platform::CloseAction::keep;
    };
    // The desktop's own Quit, and the session manager's logout.
    logout::add_hooks(hooks, shell.services);

    config = configuration();

    // As command-line programs do: a mistyped option is never a silent start.
    if (options.refuse_unknown_arguments)
        if (const auto unknown = unknown_argument(argc, argv)) {
            report("unknown argument: " + std::string(*unknown));
            std::fputs(kUsage, stderr);
            end_process(2);
        }

    // Answered before any display is needed (the build's smoke check asks
    // for the version without one), beside any other argument, and never
    // handed to a running instance.
    if (const auto printed = asked_to_print(argc, argv)) {
        if (*printed == Printed::version) std::printf("%s %s\n", config->product_name.c_str(), config->version.c_str());
        else std::fputs(kUsage, stdout);
        end_process(0);
    }

    if (auto display = platform::open_display(); !display) {
        report("the app could not start: " + display.error().message());
        end_process(1);
    }
    platform::AppConfig platform_config = to_platform(*config);
    if (options.page) platform_config.page.assets = options.page;
    platform_config.automation = options.automation;
    if (options.updates && platform_config.updater) {
        platform_config.updater->endpoints = {options.updates->endpoint};
        if (!options.updates->public_key.empty()) platform_config.updater->public_key = options.updates->public_key;
        if (!options.updates->ca_file.empty()) platform_config.updater->ca_file = options.updates->ca_file;
    }
    // The session's or the user's request to end is a Quit.
    platform::on_end_signals(
        [] {
            if (shell.app) ending::begin(*shell.app, ending::Cause::signal);
            else tray::quit_now();
        },
        ending::kBound);
    platform::App app(std::move(platform_config), std::move(hooks));
    shell.app = &app;
    end_process(app.run(argc, argv));
}

}  // namespace kelmor::desktop
