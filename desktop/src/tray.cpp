#include "tray.h"

#include "ending.h"
#include "window.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace kelmor::desktop::tray {

namespace {

struct Labels {
    const char* show;
    const char* quit;
};

Labels labels(settings::UiLanguage language) {
    switch (language) {
        case settings::UiLanguage::De: return {"Anzeigen", "Beenden"};
        case settings::UiLanguage::Es: return {"Mostrar", "Salir"};
        case settings::UiLanguage::En: break;
    }
    return {"Show", "Quit"};
}

// Read by commands on any thread; the tray itself lives on the main thread.
std::atomic<bool> host_seen{false};
std::atomic<bool> host_told{false};

}  // namespace

std::vector<platform::MenuItem> items(settings::UiLanguage language) {
    const Labels l = labels(language);
    return {{"show", l.show}, {"quit", l.quit}};
}

tl::expected<platform::TrayMenu, platform::PlatformError> menu(settings::UiLanguage language) {
    return platform::TrayMenu::build(items(language));
}

tl::expected<void, platform::PlatformError> create(platform::App& app, settings::UiLanguage language) {
    auto built = menu(language);
    if (!built) return tl::unexpected(built.error());
    platform::TrayConfig config;
    config.id = kTrayId;
    // Hosts list the item by the application's name and id.
    config.item_id = app.config().id;
    config.title = app.config().name;
    config.on_activate = [&app] { show_main(app); };
    config.on_host = [&app](bool shown) {
        host_seen = shown;
        host_told = true;
        follow_tray_host(app, shown);
    };
    config.on_item = [&app](const std::string& item) {
        if (item == "show") show_main(app);
        else if (item == "quit") ending::quit(app);
    };
    if (const auto& icon = app.config().window.icon) config.icon = icon;
    auto tray = platform::Tray::create(std::move(config), std::move(*built));
    if (!tray) return tl::unexpected(tray.error());
    host_seen = (*tray)->host_shown();
    host_told = (*tray)->host_known();
    return {};
}

tl::expected<void, platform::PlatformError> relabel(settings::UiLanguage language) {
    platform::Tray* tray = platform::Tray::find(kTrayId);
    if (!tray) return {};
    // In place: a new menu would give the items new ids on the bus, and a
    // click on the menu a host still shows (the page sets its language just
    // after the start) would be lost.
    return tray->relabel(items(language));
}

bool host_shown() { return host_seen; }

bool host_known() { return host_told; }

void quit_now() {
    platform::Tray::remove_all();
    std::fflush(nullptr);
    ::_exit(0);
}

}  // namespace kelmor::desktop::tray
