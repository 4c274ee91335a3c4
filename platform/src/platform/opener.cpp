#include "platform/opener.h"

#include <gio/gio.h>

namespace kelmor::platform {

tl::expected<void, PlatformError> open_uri(const std::string& uri) {
    GError* error = nullptr;
    // Looks up the handler and starts it; the started program is not waited for.
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    PlatformError failed(error ? error->message : "the address could not be opened");
    g_clear_error(&error);
    return tl::unexpected(std::move(failed));
}

}  // namespace kelmor::platform
