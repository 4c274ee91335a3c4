// commands/dispatch.h — the command table (the page's 41 names and how each
// runs), reading a command's arguments by key, work on the blocking pool, and
// turning results and CommandErrors into the bridge's answer.
// Guarantees: every argument is read before the body runs, so an unfit one
// changes nothing; names match byte for byte (the bridge answers any other
// with "Command {name} not found"); a body that throws answers the task error
// instead of ending the process; no main-thread command touches a file.
// Not here: the commands' bodies (commands/*.h), the bridge itself (platform/bridge.h).
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "error.h"
#include "platform/bridge.h"
#include "shell.h"
#include "store/secrets.h"
#include "store/settings.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kelmor::desktop::commands {

// M: on the main thread, answered before the message handler returns.
// B: a task whose file, credential-store, device, dialog or playback work is
//    one job on the blocking pool (blocking()).
// N: a task that reads what it needs on the blocking pool and sends the
//    provider request itself.
enum class Runs { main, blocking, network };

struct CommandSpec {
    std::string_view name;
    Runs runs;
};

// How each command runs, whether or not its body is there yet.
std::optional<Runs> runs_of(std::string_view name);
// The whole table, in its order.
std::span<const CommandSpec> command_table();

using Answer = platform::Answer;
using Body = std::function<Answer(const platform::Call&)>;

// Adds a command to the bridge's table; a body that throws answers
// CommandError::Task.
void add_command(platform::CommandTable& table, std::string name, Runs runs, Body body);

// add_command with the run mode of the table; a name outside it is a bug.
void add_listed(platform::CommandTable& table, std::string_view name, Body body);

// Every command whose body is built, with the run mode of the table.
void register_commands(Shell& shell);

// A required argument read by its key with the reader of its type; a missing
// key or an unfit value is the framework's plain-text refusal.
template <typename T>
Result<T, platform::JsonText> read_arg(const platform::Call& call, std::string_view key);

// Runs the job on the blocking pool and waits for its result; a job that
// threw or was cancelled is CommandError::Task.
template <typename F>
auto blocking(F&& job);

// The answer of a body's result: the value's JSON (null for none) or the error object.
Answer answer(const Result<void, CommandError>& result);
Answer answer(const Result<json::OrderedJson, CommandError>& result);
template <typename T>
    requires requires(const T& v) { v.to_json(); }
Answer answer(const Result<T, CommandError>& result) {
    if (!result) return tl::unexpected(to_reply(result.error()));
    return platform::JsonText::of(result->to_json());
}

// --- implementation ---

template <typename T>
Result<T, platform::JsonText> read_arg(const platform::Call& call, std::string_view key) {
    const auto& args = call.args();
    const auto it = args.find(key);
    if (it == args.end())
        return tl::unexpected(
            call.invalid_arg(key, "command " + call.name() + " missing required key " + std::string(key)));
    const auto refuse = [&](const json::JsonError& e) { return tl::unexpected(call.invalid_arg(key, e.message())); };
    if constexpr (std::is_same_v<T, settings::Settings>) {
        auto v = settings::Settings::from_json(*it);
        if (!v) return refuse(v.error());
        return std::move(*v);
    } else if constexpr (std::is_same_v<T, settings::UiLanguage>) {
        auto v = settings::read_ui_language(*it);
        if (!v) return refuse(v.error());
        return *v;
    } else if constexpr (std::is_same_v<T, secrets::KeyGroup>) {
        auto v = secrets::key_group_from_json(*it);
        if (!v) return refuse(v.error());
        return *v;
    } else {
        return call.arg<T>(key);
    }
}

template <typename F>
auto blocking(F&& job) {
    using Inner = std::invoke_result_t<std::decay_t<F>&>;
    using T = typename Inner::value_type;
    using Out = Result<T, CommandError>;
    auto done = runtime::spawn_blocking(std::forward<F>(job)).join();
    if (!done) return Out(tl::unexpected(CommandError(std::move(done).error())));
    Inner inner = std::move(*done);
    if (!inner) return Out(tl::unexpected(CommandError(std::move(inner).error())));
    if constexpr (std::is_void_v<T>) return Out();
    else return Out(std::move(*inner));
}

}  // namespace kelmor::desktop::commands
