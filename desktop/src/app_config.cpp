#include "app_config.h"

#include "base/runtime.h"
#include "desktop_page.h"
#include "kelmor/version.h"
#include "page_permissions.h"

namespace kelmor::desktop {

namespace {

// The icon: a teal disc with a white microphone, rendered from the drawing
// that the packaging icons and the page's icon come from.
constexpr IconPixels kIcon = {
#include "app_icon_pixels.inc"
};

}  // namespace

std::string ContentSecurityPolicy::text() const {
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) out += " " + s;
    }
    return out;
}

ApplicationConfig application_config() {
    ApplicationConfig c;
    c.product_name = "Kelmor";
    c.version = kVersion;
    c.identifier = kAppId;

    c.window.label = "main";
    c.window.page = "index.html";
    c.window.title = "Kelmor";
    c.window.width = 420;
    c.window.height = 520;
    c.window.min_width = 320;
    c.window.min_height = 400;
    c.window.visible = false;
    c.window.decorations = false;
    c.window.skip_taskbar = true;
    c.window.resizable = true;
    c.window.shadow = true;
    c.window.centred = true;

    // The local-file protocol and the command channel keep their roles in
    // the policy although the page reaches the program through the message
    // handler: no fetch, XMLHttpRequest or WebSocket may leave the page.
    // Their http origins name port 0, which nothing listens on and no
    // connection reaches: a local host on the default port is any program's
    // that listens at 80 on the loopback.
    c.policy.directives = {
        {"default-src", {"'self'"}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"img-src", {"'self'", "data:", "asset:", "http://asset.localhost:0"}},
        {"connect-src", {"ipc:", "http://ipc.localhost:0"}},
    };

    c.development.dev_url = "http://localhost:1420/";
    c.development.dist_folder = "../dist";
    c.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico",    "icons/icon.png"};
    c.icon = &kIcon;

    c.package = {"Kelmor", kVersion, "Kelmor Desktop: dictation, read-aloud and AI actions with your own keys",
                 "kelmor-desktop"};

    c.updater.endpoints = {"https://updates.kelmor.app/download/desktop/latest.json"};
    c.updater.public_key =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgREIwODIwM0IzMDg5MkNBMwpSV1NqTElrd095QUkyL3NKaEV1Uk5ybWkx"
        "YVRDbUZTT215M1plSkRXeCt2V0tmbjd4TzE5alo1Qgo=";
    c.updater.signed_version_required = true;
    c.permissions = page_permissions();
    return c;
}

platform::AppConfig to_platform(const ApplicationConfig& c) {
    platform::AppConfig p;
    p.id = c.identifier;
    p.name = c.product_name;
    p.version = c.version;
    p.window.label = c.window.label;
    p.window.title = c.window.title;
    p.window.page = "/" + c.window.page;
    p.window.width = c.window.width;
    p.window.height = c.window.height;
    p.window.min_width = c.window.min_width;
    p.window.min_height = c.window.min_height;
    p.window.centred = c.window.centred;
    p.window.visible = c.window.visible;
    p.window.decorations = c.window.decorations;
    p.window.shadow = c.window.shadow;
    p.window.resizable = c.window.resizable;
    p.window.skip_taskbar = c.window.skip_taskbar;
    if (c.icon) p.window.icon = platform::RgbaImage{kIconSize, kIconSize, *c.icon};
    p.page.scheme = "kelmor";
    p.page.message_handler = "kelmor";
    p.page.emit_function = "__kelmorEmit";
    p.page.assets = &desktop_page::assets();
    p.page.policy.content_security_policy = c.policy.text();
    // Commands run on the core's own pools, like the rest of its work.
    p.runners.tasks = [](std::function<void()> job) { runtime::tasks().post(std::move(job)); };
    p.runners.blocking = [](std::function<void()> job) { runtime::blocking().post(std::move(job)); };
    p.permissions = c.permissions;
    // A start at login starts the window hidden.
    p.autostart_args = {"--autostart"};
    platform::UpdaterConfig updater;
    updater.endpoints = c.updater.endpoints;
    updater.public_key = c.updater.public_key;
    updater.current_version = c.version;
    updater.user_agent = kUserAgent;
    // scripts/release names the release file after the package's executable.
    updater.release_name = c.package.executable;
    p.updater = std::move(updater);
    // The program itself never lets WebDriver drive its window.
    p.automation = false;
    return p;
}

}  // namespace kelmor::desktop
