// A message from the page: whatever its bytes, the bridge answers it exactly
// once with one JSON envelope; the mend of lone surrogates and ill-formed
// UTF-8 leaves a message that already reads as JSON unchanged, so an echoed
// argument comes back as the page sent it.
#include "platform/bridge.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kelmor::platform;

CommandTable make_table() {
    const Spawn inline_run = [](std::function<void()> job) { job(); };
    CommandTable table({inline_run, inline_run}, {{"main"}, {"plugin:window|minimize"}});
    table.add("echo", RunOn::main, [](const Call& call) -> Answer { return JsonText::of(call.args()); });
    table.add("text", RunOn::task, [](const Call& call) -> Answer {
        auto text = call.arg<std::string>("t");
        if (!text) return tl::unexpected(text.error());
        return JsonText::string(*text);
    });
    table.add("number", RunOn::blocking, [](const Call& call) -> Answer {
        auto n = call.optional_arg<uint64_t>("n");
        if (!n) return tl::unexpected(n.error());
        return JsonText::of(nlohmann::json(n->value_or(0)));
    });
    table.add_operation("plugin:window|minimize", RunOn::main, [](const Call&) -> Answer { return JsonText::null(); });
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const CommandTable table = make_table();
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> replies;
    table.dispatch(message, Caller{"main", true}, [&](std::string reply) { replies.push_back(std::move(reply)); });
    if (replies.size() != 1) std::abort();
    const auto envelope = nlohmann::json::parse(replies[0], nullptr, /*allow_exceptions=*/false);
    if (!envelope.is_object() || !envelope.contains("ok") || !envelope["ok"].is_boolean()) std::abort();
    if (!envelope.contains(envelope["ok"].get<bool>() ? "value" : "error")) std::abort();

    // A message that reads as it is needs no mend: the echo gives its arguments.
    const auto sent = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
    if (sent.is_object() && sent.contains("cmd") && sent["cmd"] == "echo") {
        const auto args = sent.contains("args") && !sent["args"].is_null() ? sent["args"] : nlohmann::json::object();
        if (args.is_object() && (envelope["ok"] != true || envelope["value"] != args)) std::abort();
    }
    return 0;
}
