// opener.h — handing a URI to the desktop's default handler for its scheme.
// Guarantees: never waits for the program that opens it; a scheme without a
// handler is an error with the desktop's own text.
#pragma once

#include "platform/app.h"

#include <tl/expected.hpp>

#include <string>

namespace kelmor::platform {

tl::expected<void, PlatformError> open_uri(const std::string& uri);

}  // namespace kelmor::platform
