/*
 * Runs the history commands against the history store, each as one job on the blocking pool.
 * Listing and adding take the limit from the settings inside that job, while deleting and clearing
 * do not look at the settings. Adding also turns the store's outcome into a HistoryAdded, whose
 * to_json gives the page its tag.
 */
#include "commands/history.h"

#include "base/fsutil.h"
#include "commands/dispatch.h"

#include <variant>

namespace kelmor::desktop::commands {

json::OrderedJson HistoryAdded::to_json() const {
    json::OrderedJson j = json::OrderedJson::object();
    switch (kind_) {
        case Kind::Added:
            j["kind"] = "added";
            // entry_ is filled for Added alone: the private constructor leaves the factories as
            // the way to pair kind and entry.
            j["entry"] = history::to_json(*entry_);
            break;
        case Kind::TooShort: j["kind"] = "tooShort"; break;
        case Kind::SameAsLast: j["kind"] = "sameAsLast"; break;
        case Kind::Off: j["kind"] = "off"; break;
    }
    return j;
}

Result<std::vector<history::HistoryEntry>, CommandError> history_list(const AppState& state, Services& services) {
    return blocking([&state, &services] { return services.history.list(state.settings().history_limit); });
}

Result<HistoryAdded, CommandError> history_add(const AppState& state, Services& services, std::string text) {
    return blocking([&state, &services, text = std::move(text)]() -> Result<HistoryAdded, history::HistoryError> {
        // One copy for the whole job, so the switch and the limit belong to the same settings even
        // if they change meanwhile.
        const settings::Settings settings = state.settings();
        if (!settings.history_enabled) return HistoryAdded::off();
        KELMOR_ASSIGN_OR_RETURN(auto outcome,
                                services.history.add(text, settings.history_limit, fsutil::unix_seconds()));
        if (auto* added = std::get_if<history::Added>(&outcome)) return HistoryAdded::added(std::move(added->entry));
        if (std::holds_alternative<history::TooShort>(outcome)) return HistoryAdded::too_short();
        // Any outcome that is neither Added nor TooShort ends here, so a further alternative in
        // the store's variant needs its own test above.
        return HistoryAdded::same_as_last();
    });
}

Result<void, CommandError> history_delete(Services& services, uint64_t id) {
    return blocking([&services, id] { return services.history.remove(id); });
}

Result<void, CommandError> history_clear(Services& services) {
    return blocking([&services] { return services.history.clear(); });
}

}  // namespace kelmor::desktop::commands
