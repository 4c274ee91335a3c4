// app_config.h — the program's built-in configuration: who it is, its one
// window, the page's security policy, the packaging facts, the default window
// icon and the updater's settings. Constants only: nothing is read at run time.
// Not here: the list of the page's permissions (page_permissions.h), the page
// assets themselves (built from ui/), what the platform makes of this (to_platform).
#pragma once

#include "platform/app.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::desktop {

inline constexpr int kIconSize = 32;
using IconPixels = std::array<unsigned char, kIconSize * kIconSize * 4>;

struct MainWindowConfig {
    std::string label;
    std::string page;
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    bool visible = false;
    bool decorations = false;
    bool skip_taskbar = true;
    bool resizable = true;
    bool shadow = true;
    bool centred = true;
};

struct ContentSecurityPolicy {
    struct Directive {
        std::string name;
        std::vector<std::string> sources;
    };
    std::vector<Directive> directives;
    // "name source source; name …", no final separator.
    std::string text() const;
};

struct PackageDescription {
    std::string name;
    std::string version;
    std::string description;
    std::string executable;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string public_key;               // Base64 of the minisign public-key file
    bool signed_version_required = true;  // the platform's updater never accepts a release without it
};

struct DevelopmentConfig {
    std::string dev_url;
    std::string dist_folder;
};

struct ApplicationConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    MainWindowConfig window;
    ContentSecurityPolicy policy;
    DevelopmentConfig development;
    std::vector<std::string> icon_files;
    const IconPixels* icon = nullptr;  // the default window icon, also the tray's
    PackageDescription package;
    UpdaterConfig updater;
    platform::PagePermissions permissions;
};

// Built once per process, on the start-up's configuration thread.
ApplicationConfig application_config();

// The platform's form of it: window, page scheme and bridge names, policy, assets.
platform::AppConfig to_platform(const ApplicationConfig& config);

}  // namespace kelmor::desktop
