#include "platform/bridge.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

namespace kelmor::platform {

namespace detail {

std::string describe_value(const nlohmann::json& v) {
    const auto text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    switch (v.type()) {
    case nlohmann::json::value_t::string: return "string " + text;
    case nlohmann::json::value_t::boolean: return "boolean `" + text + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + text + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + text + "`";
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
    }
}

}  // namespace detail

namespace {

// Runs a handler with the exception firewall around it.
Answer run_guarded(const Handler& handler, const Call& call) {
    try {
        return handler(call);
    } catch (const std::exception& e) {
        return tl::unexpected(JsonText::string(std::string(kTaskFailed) + e.what()));
    } catch (...) {
        return tl::unexpected(JsonText::string(std::string(kTaskFailed) + "unknown failure"));
    }
}

std::string envelope(const Answer& answer) {
    return answer ? ok_envelope(*answer) : error_envelope(answer.error());
}

void spawn_or_thread(const Spawn& spawn, std::function<void()> job) {
    if (spawn) {
        spawn(std::move(job));
        return;
    }
    std::thread(std::move(job)).detach();
}

}  // namespace

JsonText Call::invalid_arg(std::string_view key, std::string_view reason) const {
    return JsonText::string("invalid args `" + std::string(key) + "` for command `" + name_ + "`: " +
                            std::string(reason));
}

std::string Call::reader_message(std::string_view what) {
    // nlohmann's messages start with "[json.exception.type_error.302] ".
    if (!what.empty() && what.front() == '[') {
        const auto end = what.find("] ");
        if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

bool PagePermissions::allows(std::string_view window, std::string_view operation) const {
    return std::find(windows.begin(), windows.end(), window) != windows.end() &&
           std::find(allowed.begin(), allowed.end(), operation) != allowed.end();
}

std::string ok_envelope(const JsonText& value) { return R"({"ok":true,"value":)" + value.str() + "}"; }
std::string error_envelope(const JsonText& error) { return R"({"ok":false,"error":)" + error.str() + "}"; }

CommandTable::CommandTable(Runners runners, PagePermissions permissions)
    : runners_(std::move(runners)), permissions_(std::move(permissions)) {}

void CommandTable::add(std::string name, RunOn where, Handler handler) {
    entries_.insert_or_assign(std::move(name), Entry{where, std::move(handler), false});
}

void CommandTable::add_operation(std::string name, RunOn where, Handler handler) {
    entries_.insert_or_assign(std::move(name), Entry{where, std::move(handler), true});
}

void CommandTable::remove(std::string_view name) {
    if (const auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
}

bool CommandTable::contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }

void CommandTable::dispatch(std::string_view message, const Caller& caller,
                            std::function<void(std::string)> reply) const {
    auto refuse = [&](std::string text) { reply(error_envelope(JsonText::string(text))); };
    if (!caller.own_origin) return refuse("commands are accepted only from the application's own page");

    auto parsed = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) return refuse("the command message is not a JSON object");
    const auto cmd = parsed.find("cmd");
    if (cmd == parsed.end() || !cmd->is_string()) return refuse("the command message has no command name");
    std::string name = cmd->get<std::string>();
    nlohmann::json args = nlohmann::json::object();
    if (const auto a = parsed.find("args"); a != parsed.end() && !a->is_null()) {
        if (!a->is_object()) return refuse("the arguments of command " + name + " are not a JSON object");
        args = std::move(*a);
    }

    const auto it = entries_.find(name);
    if (it == entries_.end()) return refuse("Command " + name + " not found");
    const Entry& entry = it->second;
    if (entry.checked && !permissions_.allows(caller.window, name))
        return refuse(name + " not allowed on window \"" + caller.window + "\"");

    auto call = std::make_shared<Call>(std::move(name), std::move(args), caller.window);
    if (entry.where == RunOn::main) {
        reply(envelope(run_guarded(entry.handler, *call)));
        return;
    }
    auto job = [handler = entry.handler, call, reply = std::move(reply)] {
        reply(envelope(run_guarded(handler, *call)));
    };
    spawn_or_thread(entry.where == RunOn::task ? runners_.tasks : runners_.blocking, std::move(job));
}

}  // namespace kelmor::platform
