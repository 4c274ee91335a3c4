// commands/history.h — the history commands: listing, adding a cleared text,
// deleting one entry and clearing all.
// Guarantees: each command reads the settings once, at its start, and does all
// its work, the settings copy included, as one job on the blocking pool; with
// the history switched off an add touches neither the clock nor the file.
// Not here: the sealed file and its rules (store/history.h).
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "error.h"
#include "services.h"
#include "state.h"
#include "store/history.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::desktop::commands {

// The outcome of history_add, tagged by "kind".
class HistoryAdded {
public:
    enum class Kind : uint8_t { Added, TooShort, SameAsLast, Off };

    static HistoryAdded added(history::HistoryEntry entry) { return HistoryAdded(Kind::Added, std::move(entry)); }
    static HistoryAdded too_short() { return HistoryAdded(Kind::TooShort, std::nullopt); }
    static HistoryAdded same_as_last() { return HistoryAdded(Kind::SameAsLast, std::nullopt); }
    static HistoryAdded off() { return HistoryAdded(Kind::Off, std::nullopt); }

    Kind kind() const { return kind_; }
    // Only for Added.
    const std::optional<history::HistoryEntry>& entry() const { return entry_; }
    // {"kind"} and, for "added", {"entry"} after it.
    json::OrderedJson to_json() const;

private:
    HistoryAdded(Kind kind, std::optional<history::HistoryEntry> entry) : kind_(kind), entry_(std::move(entry)) {}
    Kind kind_;
    std::optional<history::HistoryEntry> entry_;
};

// Newest first, cut to the history limit; also while the history is off.
Result<std::vector<history::HistoryEntry>, CommandError> history_list(const AppState& state, Services& services);
Result<HistoryAdded, CommandError> history_add(const AppState& state, Services& services, std::string text);
// An id that is not there is no error.
Result<void, CommandError> history_delete(Services& services, uint64_t id);
Result<void, CommandError> history_clear(Services& services);

}  // namespace kelmor::desktop::commands
