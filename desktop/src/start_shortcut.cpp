#include "start_shortcut.h"

namespace kelmor::desktop {

bool register_shortcut_at_start(Shell&) {
    // FIXME: join with shortcut::DictationShortcut::register_at_start once the
    // shell owns the hot-key service; until then nothing is registered.
    return false;
}

}  // namespace kelmor::desktop
