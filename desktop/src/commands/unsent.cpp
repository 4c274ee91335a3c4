/*
 * Both commands wrap one store call in a closure and return what blocking() makes of it.
 */
#include "commands/unsent.h"

#include "commands/dispatch.h"

#include <string>

namespace kelmor::desktop::commands {

Result<std::vector<unsent::UnsentRecording>, CommandError> unsent_list(Services& services) {
    return blocking([&services] { return services.dictation.unsent_store()->list(); });
}

Result<void, CommandError> unsent_delete(Services& services, std::string_view id) {
    // The view is copied into a string first, so the closure owns its id.
    return blocking([&services, id = std::string(id)] { return services.dictation.unsent_store()->remove(id); });
}

}  // namespace kelmor::desktop::commands
