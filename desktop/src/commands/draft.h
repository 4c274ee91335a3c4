// commands/draft.h — carrying the open texts and the window's state across an
// update restart: the read-once draft, and the restart mark with whether the
// main window is shown; and the open texts kept as they change and when the
// program ends.
// Guarantees: the window is only asked on the main thread, and its queries
// and the mark never fail a command (a failed write or removal of the mark is
// one report line); the file work is one job on the blocking pool.
// Not here: the sealed draft file (store/draft.h), the mark's format and its
// reading at start (store/restart_mark.h, run.h).
#pragma once

#include "base/result.h"
#include "error.h"
#include "platform/app.h"
#include "platform/bridge.h"
#include "services.h"
#include "store/draft.h"

#include <optional>
#include <string_view>

namespace kelmor::desktop::commands {

// The draft argument: the object, or the array of its two texts.
Result<draft::Draft, platform::JsonText> read_draft_arg(const platform::Call& call, std::string_view key);

// How the page takes its drafts.
struct TakeAsked {
    // The page has its drafts back: only those set aside are handed out.
    bool again = false;
    // A try the user did not ask for: no keyring prompt.
    bool quiet = false;
};

// One draft per call until none is left (store/draft.h). While the program
// ends nothing is handed out and the drafts stay: a page loaded again then
// would take the texts the ending is keeping.
Result<std::optional<draft::Draft>, CommandError> draft_take(Services& services, TakeAsked asked = {});
// The page's open texts as they change, kept as the draft through the draft
// keeper, one write at a time (store/draft_keeper.h; two blank texts remove
// it); none: nothing changed since its last hand-over. "draft_save" is this
// too. The ending's one is the page's answer while the program ends
// (ending.h), may ask to unlock the keyring, and its failure is also one
// report line. Texts of a page whose take is pending never replace a draft
// (store/draft_keeper.h). Asked: the user's own try (the page's "Try again"),
// which may ask to unlock the keyring or to make one, as the ending's may.
Result<void, CommandError> draft_keep(Services& services, std::optional<draft::Draft> draft, bool ending = false,
                                      draft::Take take = draft::Take::done, bool asked = false);
// Removes the drafts set aside because they did not open: the user gives them up.
Result<void, CommandError> draft_discard(Services& services);

// Whether the main window exists, is visible and has the focus; from another
// thread it is asked on the main thread while the caller waits. A failed query
// counts as not shown.
bool main_window_shown(platform::App& app);

// Marks the window shown or hidden for the restart into that version.
Result<void, CommandError> mark_restart(Services& services, bool shown, std::string_view version);
Result<void, CommandError> unmark_restart(Services& services);

}  // namespace kelmor::desktop::commands
