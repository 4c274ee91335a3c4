// store/draft_keeper.h — the open texts kept as they change: every hand-over
// goes to the draft store, one write at a time, the newest waiting one
// replacing those before it.
// Guarantees: at most one draft is written and one waits, whatever the
// number of callers, so memory and threads stay bounded under a flood; a
// draft that a newer one replaced before its turn is skipped (its caller
// hears success); texts the file already holds are not written again;
// blank texts remove the draft as the store's save does; a keyring prompt is
// shown only for the first keep or take of the run that reaches the keyring
// and for a keep that may always ask, never again and again as the user
// types and dismisses it; texts kept before their page has taken its drafts
// never replace a draft: the first such keep sets the draft file aside, and
// the takes hand out only the drafts set aside while the file holds them.
// Not here: the file, its sealing and reading (store/draft.h).
#pragma once

#include "base/result.h"
#include "store/draft.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace kelmor::draft {

// Whether a keep may ask the user to unlock the keyring.
enum class Ask : uint8_t {
    first,   // as the user types: only if nothing of the run reached the keyring yet
    always,  // the program's end: the user may be there to answer
};

// Whether the page that hands the texts over has taken its drafts.
enum class Take : uint8_t {
    done,     // its texts hold the drafts it took: they replace the file
    pending,  // under way or yet to come: the draft file may be one it has yet to take
};

class DraftKeeper {
public:
    explicit DraftKeeper(DraftStore& store) : store_(store) {}
    DraftKeeper(const DraftKeeper&) = delete;
    DraftKeeper& operator=(const DraftKeeper&) = delete;

    // Hands the texts over and waits until they are written, or replaced by
    // a newer hand-over before their turn. queued runs once they wait for
    // their turn, before any waiting. On a blocking worker.
    Result<void, DraftError> keep(Draft draft, Ask ask = Ask::first, Take take = Take::done,
                                  const std::function<void()>& queued = {});
    // The store's take, after the write under way; what the file holds is
    // then known again. Only the drafts set aside while the file holds texts
    // kept before their page's take was done, and those with which.
    Result<std::optional<Draft>, DraftError> take(Taken which = Taken::all);

    // Waits until nothing waits or is written, at most until the time;
    // whether that came.
    bool wait_idle(std::chrono::steady_clock::time_point until);
    // Whether the last keep that ended left the file holding its texts (none
    // yet: false).
    bool last_kept();

private:
    DraftStore& store_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Draft> waiting_;
    uint64_t waiting_ticket_ = 0;  // 0: none waits
    uint64_t last_ticket_ = 0;
    bool busy_ = false;  // a write or a take runs
    // What the file holds as far as this process knows: blank for no file,
    // nothing when unknown (at the start, after a failure).
    std::optional<Draft> on_disk_;
    bool last_kept_ = false;
    // A keep or take of this run has asked the keyring: later keeps do not prompt.
    bool asked_ = false;
    // The file holds nothing but texts kept while their page's take was
    // pending: no take hands them out to that page.
    bool early_ = false;
};

}  // namespace kelmor::draft
