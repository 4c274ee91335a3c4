// page_permissions.h — which of the platform's own operations the page may
// call: the resolved grant for the window "main" (the page must also be the
// application's own, which the platform checks for every call).
// Guarantees: every operation not listed is refused with the platform's text,
// whether or not the platform has it; the program's own commands are outside
// the grant.
#pragma once

#include "platform/bridge.h"

namespace kelmor::desktop {

platform::PagePermissions page_permissions();

}  // namespace kelmor::desktop
