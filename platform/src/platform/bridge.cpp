/*
 * Turns a JSON message from the page into a handler call, and the handler's answer into an
 * envelope text. CommandTable::dispatch checks the sender's origin, the message's shape, the
 * permission and the command's existence in that order, and the first failure is answered at once.
 * A main handler runs inside dispatch, while the others leave as a job that owns its handler, call
 * and reply. One UTF-8 scanner serves both directions: lenient_json repairs incoming messages with
 * it, and js_string_literal uses it to write the event scripts.
 */
#include "platform/bridge.h"

#include "platform/json_read.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace kelmor::platform {

namespace detail {

std::string describe_value(const nlohmann::json& v) {
    // By default dump throws on ill-formed UTF-8. The replace handler writes U+FFFD instead, so
    // describing an unfit argument does not fail on such text.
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
    // An exception that leaves a thread's function ends the program, so both kinds of failure are
    // turned into an error answer here, before the worker can see them.
    try {
        return handler(call);
    } catch (const std::exception& e) {
        return tl::unexpected(JsonText::string(std::string(kTaskFailed) + e.what()));
    } catch (...) {
        return tl::unexpected(JsonText::string(std::string(kTaskFailed) + "unknown failure"));
    }
}

std::string envelope(const Answer& answer) { return answer ? ok_envelope(*answer) : error_envelope(answer.error()); }

// An empty Spawn means the application brought no runner, and a new thread takes the job. Nobody
// joins that thread, so the job must own whatever it uses.
void spawn_or_thread(const Spawn& spawn, std::function<void()> job) {
    if (spawn) {
        spawn(std::move(job));
        return;
    }
    std::thread(std::move(job)).detach();
}

// The length of the well-formed UTF-8 sequence at s[i]; for an ill-formed one,
// minus the length of its maximal subpart.
int utf8_length(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    int n = 0;
    // The second byte alone has bounds that depend on the lead. They shut out overlong forms (E0,
    // F0), surrogates (ED) and code points above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        // Continuation bytes, C0, C1 and F5 upwards cannot begin a sequence, so a single byte is
        // given up.
        return -1;
    }
    // At step k the first k bytes are good, so a failure gives -k. For E2 82 41 the third byte
    // fails and the result is -2: two bytes become one U+FFFD, and 41 is read again as "A". The
    // result is never 0, so the callers' loops keep moving.
    for (int k = 1; k < n; ++k) {
        if (i + k >= s.size()) return -k;
        const unsigned char next = byte(i + k);
        if (next < (k == 1 ? lo : 0x80) || next > (k == 1 ? hi : 0xBF)) return -k;
    }
    return n;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The UTF-16 code unit of a "\uXXXX" escape at s[i].
std::optional<unsigned> escaped_unit(std::string_view s, std::size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const char c = s[k];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return std::nullopt;
        unit = unit * 16 + static_cast<unsigned>(digit);
    }
    return unit;
}

// The message as JSON that nlohmann accepts: inside strings, a lone UTF-16
// surrogate (a text cut inside an emoji) and ill-formed UTF-8 become U+FFFD.
std::string lenient_json(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool in_string = false;
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        // Text outside strings is copied unchanged and left to the parser to judge. A quote seen
        // here is a real delimiter, since the backslash branch consumes an escaped one together
        // with its backslash.
        if (!in_string || c == '"') {
            if (c == '"') in_string = !in_string;
            out += c;
            ++i;
        } else if (c == '\\') {
            const auto unit = escaped_unit(s, i);
            if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
                out.append(s.substr(i, 2));
                i += 2;
                continue;
            }
            const auto low = *unit < 0xDC00 ? escaped_unit(s, i + 6) : std::nullopt;
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                out.append(s.substr(i, 12));
                i += 12;
            } else {
                out += "\\ufffd";
                i += 6;
            }
        } else if (const int n = utf8_length(s, i); n > 0) {
            out.append(s.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out += kReplacement;
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

}  // namespace

std::string js_string_literal(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const int n = utf8_length(text, i);
        if (n < 0) {
            out += "\\ufffd";
            i += static_cast<std::size_t>(-n);
            continue;
        }
        const std::string_view unit = text.substr(i, static_cast<std::size_t>(n));
        i += static_cast<std::size_t>(n);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == '<' || unit == "\u2028" || unit == "\u2029") {
            // Control characters, line separators and "<" (no "</script>"
            // can end an enclosing script element) as escapes.
            static constexpr char kHex[] = "0123456789abcdef";
            const unsigned code = n == 1 ? c : (unit == "\u2028" ? 0x2028u : 0x2029u);
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
        } else {
            out += unit;
        }
    }
    out += '"';
    return out;
}

std::string event_script(std::string_view function, std::string_view event, const JsonText& payload) {
    // The function name goes into the script unescaped, so the caller must pass a plain property
    // name. The event and the payload are escaped below.
    const std::string f = "window." + std::string(function);
    // The "f&&" in front makes the script do nothing when the page has not defined the function,
    // where a bare call would throw.
    return f + "&&" + f + "(" + js_string_literal(event) + ",JSON.parse(" + js_string_literal(payload.str()) + "))";
}

JsonText Call::invalid_arg(std::string_view key, std::string_view reason) const {
    return JsonText::string("invalid args `" + std::string(key) + "` for command `" + name_ +
                            "`: " + std::string(reason));
}

std::string Call::reader_message(std::string_view what) {
    // nlohmann's messages start with "[json.exception.type_error.302] ".
    if (!what.empty() && what.front() == '[') {
        const auto end = what.find("] ");
        if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

// Both lists must hold an exact match; there are no patterns, and an empty list allows nothing.
bool PagePermissions::allows(std::string_view window, std::string_view operation) const {
    return std::find(windows.begin(), windows.end(), window) != windows.end() &&
           std::find(allowed.begin(), allowed.end(), operation) != allowed.end();
}

// The value is inserted as it stands, without quoting, so the envelope is valid JSON only if the
// value's text is.
std::string ok_envelope(const JsonText& value) { return R"({"ok":true,"value":)" + value.str() + "}"; }
std::string error_envelope(const JsonText& error) { return R"({"ok":false,"error":)" + error.str() + "}"; }

CommandTable::CommandTable(Runners runners, PagePermissions permissions)
    : runners_(std::move(runners)), permissions_(std::move(permissions)) {}

// Adding a name again replaces its whole entry, the checked flag included, so the last
// registration decides whether the grant applies.
void CommandTable::add(std::string name, RunOn where, Handler handler) {
    entries_.insert_or_assign(std::move(name), Entry{where, std::move(handler), false});
}

void CommandTable::add_operation(std::string name, RunOn where, Handler handler) {
    entries_.insert_or_assign(std::move(name), Entry{where, std::move(handler), true});
}

void CommandTable::remove(std::string_view name) {
    // std::less<> lets find take the string_view directly, and an unknown name is ignored. A job
    // already handed to a runner has its own copy of the handler and still runs.
    if (const auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
}

bool CommandTable::contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }

void CommandTable::dispatch(std::string_view message, const Caller& caller,
                            std::function<void(std::string)> reply) const {
    // Holds reply by reference, so it may be used only before reply is moved into the job below.
    // Each use returns at once, which keeps it to one answer per message.
    auto refuse = [&](std::string text) { reply(error_envelope(JsonText::string(text))); };
    if (!caller.own_origin) return refuse("commands are accepted only from the application's own page");

    auto read = parse_bounded(lenient_json(message));
    // Excess depth gets its own text; other parse failures share the next refusal with valid JSON
    // that is not an object, such as "[1]".
    if (!read && read.error() == ParseFailure::too_deep)
        return refuse("the command message is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    if (!read || !read->is_object()) return refuse("the command message is not a JSON object");
    nlohmann::json& parsed = *read;
    const auto cmd = parsed.find("cmd");
    if (cmd == parsed.end() || !cmd->is_string()) return refuse("the command message has no command name");
    std::string name = cmd->get<std::string>();
    nlohmann::json args = nlohmann::json::object();
    // Missing or null args count as an empty object, so a command without arguments still runs,
    // and a required key is then reported as missing by Call::arg.
    if (const auto a = parsed.find("args"); a != parsed.end() && !a->is_null()) {
        if (!a->is_object()) return refuse("the arguments of command " + name + " are not a JSON object");
        args = std::move(*a);
    }

    // An operation outside the grant is refused as such whether or not this
    // program has it, so the page learns nothing from the difference.
    const auto it = entries_.find(name);
    // A registered command follows its own flag, whatever its name; the prefix decides only for
    // names the table does not have. An unknown "plugin:x" outside the grant is therefore refused
    // as not allowed, and inside the grant as not found.
    const bool checked = it != entries_.end() ? it->second.checked : name.starts_with(kOperationPrefix);
    if (checked && !permissions_.allows(caller.window, name))
        return refuse(name + " not allowed on window \"" + caller.window + "\"");
    if (it == entries_.end()) return refuse("Command " + name + " not found");
    const Entry& entry = it->second;

    // name and args are moved from here, so refusals that mention the name must come earlier.
    // Copies of the job share this one Call instead of duplicating its arguments.
    auto call = std::make_shared<Call>(std::move(name), std::move(args), caller.window);
    if (entry.where == RunOn::main) {
        reply(envelope(run_guarded(entry.handler, *call)));
        return;
    }
    // The handler is copied because the entry may be replaced or removed before the worker gets to
    // the job.
    auto job = [handler = entry.handler, call, reply = std::move(reply)] {
        reply(envelope(run_guarded(handler, *call)));
    };
    // Main handlers have already returned, so what is not a task here is blocking.
    spawn_or_thread(entry.where == RunOn::task ? runners_.tasks : runners_.blocking, std::move(job));
}

}  // namespace kelmor::platform
