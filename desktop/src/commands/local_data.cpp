/*
 * Connects the page's calls to the command bodies for keys, history, draft and kept recordings.
 * Each row reads its arguments from the Call, runs one body and turns the result or the
 * CommandError into an Answer. register_local_data_commands hands the same add callback to four
 * groups of rows and keeps nothing itself. The rows hold references to the services, the state and
 * the app, so these must outlive the table the rows are added to.
 */
#include "commands/local_data.h"

#include "commands/draft.h"
#include "commands/history.h"
#include "commands/keys.h"
#include "commands/unsent.h"

namespace kelmor::desktop::commands {

namespace {

using platform::Call;
using platform::JsonText;
using secrets::KeyGroup;

// Builds the array from items that carry a member to_json, and falls back to a free to_json for
// types without one; the choice is made at compile time per item type. It starts as an array, so
// an empty vector gives [] and not null.
template <typename T>
json::OrderedJson json_array(const std::vector<T>& items) {
    json::OrderedJson j = json::OrderedJson::array();
    for (const auto& item : items) {
        if constexpr (requires { item.to_json(); }) j.push_back(item.to_json());
        else j.push_back(to_json(item));
    }
    return j;
}

// Answers a list command: the error goes out as a reply, and a list without items is still a
// success with [].
template <typename T>
Answer answer_list(const Result<std::vector<T>, CommandError>& result) {
    if (!result) return tl::unexpected(to_reply(result.error()));
    return JsonText::of(json_array(*result));
}

void add_key_commands(Services& services, const AddCommand& add) {
    add("keys_status", [&services](const Call&) -> Answer { return answer_list(keys_status(services)); });
    add("key_save", [&services](const Call& call) -> Answer {
        // KELMOR_ASSIGN_OR_RETURN leaves the lambda with the argument error, so a bad group means
        // the key is not even read and key_save does not run.
        KELMOR_ASSIGN_OR_RETURN(const auto group, read_arg<KeyGroup>(call, "group"));
        KELMOR_ASSIGN_OR_RETURN(const auto key, read_arg<std::string>(call, "key"));
        return answer(key_save(services, group, key));
    });
    add("key_check", [&services](const Call& call) -> Answer {
        KELMOR_ASSIGN_OR_RETURN(const auto group, read_arg<KeyGroup>(call, "group"));
        return answer(key_check(services, group));
    });
    add("key_delete", [&services](const Call& call) -> Answer {
        KELMOR_ASSIGN_OR_RETURN(const auto group, read_arg<KeyGroup>(call, "group"));
        return answer(key_delete(services, group));
    });
    add("keyring_unlock", [&services](const Call&) -> Answer { return answer(keyring_unlock(services)); });
    add("key_page_open", [](const Call& call) -> Answer {
        KELMOR_ASSIGN_OR_RETURN(const auto group, read_arg<KeyGroup>(call, "group"));
        return answer(key_page_open(group));
    });
    add("stt_models", [&services](const Call& call) -> Answer {
        // Taken as raw JSON, so that from_json, not the argument reader, decides which provider a
        // value means.
        KELMOR_ASSIGN_OR_RETURN(const auto value, call.arg<json::Json>("provider"));
        const auto models = stt_models(services, providers::SttProviderId::from_json(value));
        if (!models) return tl::unexpected(to_reply(models.error()));
        return JsonText::of(json::OrderedJson(*models));
    });
}

// Listing and adding also get the state, while deleting and clearing work on the services alone.
void add_history_commands(const AppState& state, Services& services, const AddCommand& add) {
    add("history_list",
        [&state, &services](const Call&) -> Answer { return answer_list(history_list(state, services)); });
    add("history_add", [&state, &services](const Call& call) -> Answer {
        KELMOR_ASSIGN_OR_RETURN(auto text, read_arg<std::string>(call, "text"));
        return answer(history_add(state, services, std::move(text)));
    });
    add("history_delete", [&services](const Call& call) -> Answer {
        KELMOR_ASSIGN_OR_RETURN(const auto id, read_arg<uint64_t>(call, "id"));
        return answer(history_delete(services, id));
    });
    add("history_clear", [&services](const Call&) -> Answer { return answer(history_clear(services)); });
}

void add_draft_commands(platform::App& app, Services& services, const AddCommand& add) {
    // The update restart's hand-over of old: the same keeping.
    add("draft_save", [&services](const Call& call) -> Answer {
        // The draft is required here, and the flags keep draft_keep's own defaults; the draft_keep
        // row below accepts a call without a draft.
        KELMOR_ASSIGN_OR_RETURN(auto draft, read_draft_arg(call, "draft"));
        return answer(draft_keep(services, std::move(draft)));
    });
    add("draft_keep", [&services](const Call& call) -> Answer {
        std::optional<draft::Draft> draft;
        // A missing draft and an explicit null both leave the optional empty, and draft_keep is
        // then called without a draft. A draft that is present but unreadable is still an argument
        // error, so it is not mistaken for an empty one.
        if (const auto it = call.args().find("draft"); it != call.args().end() && !it->is_null()) {
            KELMOR_ASSIGN_OR_RETURN(draft, read_draft_arg(call, "draft"));
        }
        // Flags left out count as false, and taking then selects Take::done. For example,
        // {"draft": null, "ending": true} becomes draft_keep(services, nullopt, true, Take::done,
        // false).
        KELMOR_ASSIGN_OR_RETURN(const auto ending, call.optional_arg<bool>("ending"));
        KELMOR_ASSIGN_OR_RETURN(const auto taking, call.optional_arg<bool>("taking"));
        KELMOR_ASSIGN_OR_RETURN(const auto asked, call.optional_arg<bool>("asked"));
        return answer(draft_keep(services, std::move(draft), ending.value_or(false),
                                 taking.value_or(false) ? draft::Take::pending : draft::Take::done,
                                 asked.value_or(false)));
    });
    add("draft_take", [&services](const Call& call) -> Answer {
        KELMOR_ASSIGN_OR_RETURN(const auto again, call.optional_arg<bool>("again"));
        KELMOR_ASSIGN_OR_RETURN(const auto quiet, call.optional_arg<bool>("quiet"));
        // Two layers come back: the outer one is failure or success, the inner one says whether
        // there was a draft. The page therefore sees an error, null or the draft's JSON, and null
        // is no failure.
        const auto taken = draft_take(services, {.again = again.value_or(false), .quiet = quiet.value_or(false)});
        if (!taken) return tl::unexpected(to_reply(taken.error()));
        if (!*taken) return JsonText::null();
        return JsonText::of(draft::to_json(**taken));
    });
    add("draft_discard", [&services](const Call&) -> Answer { return answer(draft_discard(services)); });
    add("window_mark_restart", [&app, &services](const Call& call) -> Answer {
        KELMOR_ASSIGN_OR_RETURN(const auto version, read_arg<std::string>(call, "version"));
        // Whether the main window is shown is asked at the moment of the call, not at
        // registration, so the mark carries the window's state just before the restart.
        return answer(mark_restart(services, main_window_shown(app), version));
    });
    add("window_unmark_restart", [&services](const Call&) -> Answer { return answer(unmark_restart(services)); });
}

void add_unsent_commands(Services& services, const AddCommand& add) {
    add("unsent_list", [&services](const Call&) -> Answer { return answer_list(unsent_list(services)); });
    add("unsent_delete", [&services](const Call& call) -> Answer {
        // These ids are strings, unlike the history's, which are read as uint64_t.
        KELMOR_ASSIGN_OR_RETURN(const auto id, read_arg<std::string>(call, "id"));
        return answer(unsent_delete(services, id));
    });
}

}  // namespace

// The shell's services, state and app are dereferenced here, so all three must be set before the
// rows are registered.
void register_local_data_commands(Shell& shell, const AddCommand& add) {
    add_key_commands(*shell.services, add);
    add_history_commands(*shell.state, *shell.services, add);
    add_draft_commands(*shell.app, *shell.services, add);
    add_unsent_commands(*shell.services, add);
}

}  // namespace kelmor::desktop::commands
