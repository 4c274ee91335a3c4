#include "tray.h"

#include "ending.h"
#include "window.h"

#include <unistd.h>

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

}  // namespace

std::vector<platform::MenuItem> items(settings::UiLanguage language) {
    const Labels l = labels(language);
    return {{"show", l.show}, {"quit", l.quit}};
}

tl::expected<platform::TrayMenu, platform::PlatformError> menu(settings::UiLanguage language) {
    return platform::TrayMenu::build(items(language));
}

tl::expected<void, platform::PlatformError> create(platform::App& app, settings::UiLanguage language,
                                                   std::vector<std::string> libraries) {
    auto built = menu(language);
    if (!built) return tl::unexpected(built.error());
    platform::TrayConfig config;
    config.id = kTrayId;
    // The indicator protocol leaves clicks on the icon to the host (most open
    // the menu), so the menu's Show is the way to the window.
    config.on_item = [&app](const std::string& item) {
        if (item == "show") show_main(app);
        else if (item == "quit") ending::quit(app);
    };
    if (const auto& icon = app.config().window.icon) config.icon = icon;
    if (!libraries.empty()) config.libraries = std::move(libraries);
    auto tray = platform::Tray::create(std::move(config), std::move(*built));
    if (!tray) return tl::unexpected(tray.error());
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

void quit_now() {
    platform::Tray::remove_all();
    std::fflush(nullptr);
    ::_exit(0);
}

}  // namespace kelmor::desktop::tray
