// commands/unsent.h — listing and deleting the kept recordings, the ones the
// dictation service keeps when sending fails or is declined.
// Guarantees: an id reaches the store exactly as received, and the store
// refuses any id that is not a kept recording's before touching a file, so no
// path outside the folder can be named; listing never opens a sealed file.
// Not here: keeping and sending them (dictation/dictation.h).
#pragma once

#include "base/result.h"
#include "error.h"
#include "services.h"
#include "store/unsent.h"

#include <string_view>
#include <vector>

namespace kelmor::desktop::commands {

// Oldest first; no folder is an empty list.
Result<std::vector<unsent::UnsentRecording>, CommandError> unsent_list(Services& services);
// An id that is not kept, also a second delete, is the error.
Result<void, CommandError> unsent_delete(Services& services, std::string_view id);

}  // namespace kelmor::desktop::commands
