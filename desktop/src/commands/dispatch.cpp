/*
 * Binds each command name to a fixed run mode and to the body that answers it. register_commands
 * hands bodies to add_listed, which looks the mode up in kCommands and passes both to add_command,
 * where the body gets an exception guard before it enters the bridge's table. When called, a body
 * reads its arguments from the Call, runs the command's function and turns its Result into JSON or
 * an error reply, mostly through answer(). The bodies hold references to the objects behind the
 * Shell, so those must live as long as commands can be called.
 */
#include "commands/dispatch.h"

#include "base/report.h"
#include "commands/ai.h"
#include "commands/dictation.h"
#include "commands/local_data.h"
#include "commands/settings.h"
#include "commands/shortcut.h"
#include "commands/speech.h"
#include "commands/text_files.h"

#include <cstdlib>
#include <exception>

namespace kelmor::desktop::commands {

namespace {

using platform::Call;
using platform::JsonText;

constexpr Runs M = Runs::main;
constexpr Runs B = Runs::blocking;
constexpr Runs N = Runs::network;

// clang-format off
constexpr CommandSpec kCommands[] = {
    {"settings_get", M},         {"settings_set", B},      {"consent_set", B},          {"ui_language_applied", M},
    {"window_hide", M},          {"login_items_open", M},  {"app_info", M},             {"shortcut_set", B},
    {"audio_devices", B},        {"recording_start", B},   {"recording_stop", B},       {"dictation_send", N},
    {"dictation_discard", M},    {"file_pick", B},         {"file_open", B},            {"unsent_list", B},
    {"unsent_delete", B},        {"keys_status", B},       {"key_save", B},             {"key_check", N},
    {"key_delete", B},           {"key_page_open", M},     {"stt_models", N},           {"llm_models", N},
    {"ai_run", N},               {"ai_summary", N},        {"tts_voices", N},           {"speech_read", N},
    {"speech_stop", B},          {"speech_pause", B},      {"speech_resume", B},        {"text_pick", B},
    {"history_list", B},         {"history_add", B},       {"history_delete", B},       {"history_clear", B},
    {"draft_save", B},           {"draft_take", B},        {"window_mark_restart", B},  {"window_unmark_restart", B},
    {"draft_keep", B},           {"draft_discard", B},     {"keyring_unlock", B},
};
// clang-format on

Answer task_failed(std::string cause) {
    // A body that threw thus answers with the same kind of error object as one that returned a
    // CommandError.
    return tl::unexpected(to_reply(CommandError(CommandError::Task{std::move(cause)})));
}

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

std::optional<Runs> runs_of(std::string_view name) {
    // Exact comparison, first match: "settings_get" gives Runs::main, "Settings_Get" gives
    // nothing.
    for (const auto& c : kCommands)
        if (c.name == name) return c.runs;
    return std::nullopt;
}

void add_command(platform::CommandTable& table, std::string name, Runs runs, Body body) {
    // The dispatcher's last catch-all: a body's own exception firewall missed something.
    auto guarded = [body = std::move(body)](const Call& call) -> Answer {
        try {
            return body(call);
        } catch (...) {
            // std::current_exception() holds the exception only while this handler runs, so its
            // description has to be taken here.
            return task_failed(runtime::detail::describe_exception(std::current_exception()));
        }
    };
    // Three modes fold into two: settings_set (blocking) and ai_run (network) both become
    // RunOn::task. What tells them apart is the body, which decides what it hands to blocking().
    table.add(std::move(name), runs == Runs::main ? platform::RunOn::main : platform::RunOn::task, std::move(guarded));
}

Answer answer(const Result<void, CommandError>& result) {
    if (!result) return tl::unexpected(to_reply(result.error()));
    // Success without a value still needs an answer, so the page gets JSON null.
    return JsonText::null();
}

Answer answer(const Result<json::OrderedJson, CommandError>& result) {
    if (!result) return tl::unexpected(to_reply(result.error()));
    return JsonText::of(*result);
}

// The mode comes from the table and not from the caller, so a registration cannot disagree with
// kCommands.
void add_listed(platform::CommandTable& table, std::string_view name, Body body) {
    const auto runs = runs_of(name);
    if (!runs) {
        // Reported before the abort, which ends the process without running destructors. A
        // mistyped name so stops the program at registration, not when the page first calls it.
        report("a command outside the table: " + std::string(name));
        std::abort();
    }
    add_command(table, std::string(name), *runs, std::move(body));
}

void register_commands(Shell& shell) {
    platform::CommandTable& table = shell.app->commands();
    const auto add = [&table](std::string_view name, Body body) { add_listed(table, name, std::move(body)); };
    // The bodies capture these references by reference, which binds them to the objects themselves
    // and not to the local names, so they stay valid after this function returns.
    AppState& state = *shell.state;
    Services& services = *shell.services;
    platform::App& app = *shell.app;

    add("settings_get", [&state](const Call&) -> Answer { return JsonText::of(settings_get(state).to_json()); });
    add("settings_set", [&state](const Call& call) -> Answer {
        // An unfit argument leaves the body here with its refusal, before settings_set is reached.
        KELMOR_ASSIGN_OR_RETURN(auto next, read_arg<settings::Settings>(call, "settings"));
        return answer(settings_set(state, std::move(next)));
    });
    add("consent_set", [&state](const Call& call) -> Answer {
        KELMOR_ASSIGN_OR_RETURN(auto consent, call.optional_arg<bool>("consent"));
        return answer(consent_set(state, consent));
    });
    add("ui_language_applied", [&services](const Call& call) -> Answer {
        KELMOR_ASSIGN_OR_RETURN(auto language, read_arg<settings::UiLanguage>(call, "language"));
        return answer(ui_language_applied(services, language));
    });
    add("window_hide", [&app](const Call&) -> Answer {
        window_hide(app);
        return JsonText::null();
    });
    add("login_items_open", [](const Call&) -> Answer { return answer(login_items_open()); });
    add("dictation_discard", [&services](const Call& call) -> Answer {
        KELMOR_ASSIGN_OR_RETURN(auto id, read_arg<uint64_t>(call, "id"));
        services.dictation.discard(id);
        return JsonText::null();
    });
    // Passing add on means the names registered there are checked against kCommands as well.
    register_local_data_commands(shell, add);
    register_recording_commands(shell);
    register_shortcut_commands(shell);
    register_ai_commands(shell);
    register_speech_commands(shell);
    register_text_file_commands(shell);
}

}  // namespace kelmor::desktop::commands
