// bridge.h — the page's command channel: named commands with JSON arguments,
// answered with one JSON envelope {"ok":true,"value":…} or {"ok":false,"error":…}.
// Guarantees: each message is answered exactly once; a handler runs where it was
// registered to run (main thread, task runner, blocking runner); unknown names,
// unfit arguments, refused operations and pages of another origin get plain-text
// errors and run nothing; an exception never leaves a handler; a text with a
// lone UTF-16 surrogate or ill-formed UTF-8 is read with U+FFFD in its place;
// an event's payload reaches the page exactly as written.
// Not here: how a message arrives from WebKit and how the answer goes back (app.cpp).
#pragma once

#include "platform/json_text.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kelmor::platform {

enum class RunOn { main, task, blocking };

// A command's answer: the value, or the error value the page's promise rejects with.
using Answer = tl::expected<JsonText, JsonText>;

// The text of a handler that threw or failed on a worker.
inline constexpr std::string_view kTaskFailed = "a background task failed: ";

namespace detail {
std::string describe_value(const nlohmann::json& value);
}

// One command as the page sent it.
class Call {
public:
    Call(std::string name, nlohmann::json args, std::string window)
        : name_(std::move(name)), args_(std::move(args)), window_(std::move(window)) {}

    const std::string& name() const { return name_; }
    const nlohmann::json& args() const { return args_; }
    // The label of the window whose page sent the command.
    const std::string& window() const { return window_; }

    // A required argument read by its key; a missing key or an unfit value
    // gives the plain-text error "invalid args `key` for command `name`: …".
    template <typename T>
    tl::expected<T, JsonText> arg(std::string_view key) const {
        const auto it = args_.find(key);
        if (it == args_.end())
            return tl::unexpected(invalid_arg(key, "command " + name_ + " missing required key " + std::string(key)));
        return convert<T>(key, *it);
    }

    // An optional argument: a missing key or JSON null is no value.
    template <typename T>
    tl::expected<std::optional<T>, JsonText> optional_arg(std::string_view key) const {
        const auto it = args_.find(key);
        if (it == args_.end() || it->is_null()) return std::optional<T>();
        auto v = convert<T>(key, *it);
        if (!v) return tl::unexpected(std::move(v).error());
        return std::optional<T>(std::move(*v));
    }

    JsonText invalid_arg(std::string_view key, std::string_view reason) const;

private:
    template <typename T>
    tl::expected<T, JsonText> convert(std::string_view key, const nlohmann::json& v) const {
        // Primitive types are checked strictly: nlohmann would turn -1 into a
        // huge unsigned number or 5.7 into 5.
        if constexpr (std::is_same_v<T, bool>) {
            if (!v.is_boolean()) return tl::unexpected(unfit(key, v, "a boolean"));
        } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
            if (!v.is_number_unsigned()) return tl::unexpected(unfit(key, v, "an unsigned integer"));
        } else if constexpr (std::is_integral_v<T>) {
            if (!v.is_number_integer()) return tl::unexpected(unfit(key, v, "an integer"));
        } else if constexpr (std::is_floating_point_v<T>) {
            if (!v.is_number()) return tl::unexpected(unfit(key, v, "a number"));
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (!v.is_string()) return tl::unexpected(unfit(key, v, "a string"));
        }
        try {
            return v.get<T>();
        } catch (const std::exception& e) {
            return tl::unexpected(invalid_arg(key, reader_message(e.what())));
        }
    }

    JsonText unfit(std::string_view key, const nlohmann::json& v, std::string_view expected) const {
        return invalid_arg(key, "invalid type: " + detail::describe_value(v) + ", expected " + std::string(expected));
    }
    static std::string reader_message(std::string_view what);

    std::string name_;
    nlohmann::json args_;
    std::string window_;
};

using Handler = std::function<Answer(const Call&)>;

// Where task and blocking handlers run; the application brings its own pools.
using Spawn = std::function<void(std::function<void()>)>;
struct Runners {
    Spawn tasks;
    Spawn blocking;
};

// The grant for the framework's own operations: which windows may call them
// and which operations are allowed. The application's commands are outside it.
struct PagePermissions {
    std::vector<std::string> windows;
    std::vector<std::string> allowed;

    bool allows(std::string_view window, std::string_view operation) const;
};

// The names of the framework's own operations begin with this; every call of
// such a name is checked against the grant, also one the program does not have.
inline constexpr std::string_view kOperationPrefix = "plugin:";

// Who sent a message.
struct Caller {
    std::string window;
    bool own_origin = false;  // the page is the application's own
};

// The text as a JavaScript string literal: quotes, backslashes, control
// characters, U+2028, U+2029 and "<" escaped; ill-formed UTF-8 becomes U+FFFD.
std::string js_string_literal(std::string_view text);

// The script that hands an event to the page's function window.<function>.
// The payload travels as a string that the page parses, so it arrives exactly
// as written (a member named "__proto__" stays a member).
std::string event_script(std::string_view function, std::string_view event, const JsonText& payload);

// Builds the envelope texts.
std::string ok_envelope(const JsonText& value);
std::string error_envelope(const JsonText& error);

class CommandTable {
public:
    CommandTable(Runners runners, PagePermissions permissions);

    // The application's own commands: dispatched without a permission check.
    // Registration and removal happen on the main thread.
    void add(std::string name, RunOn where, Handler handler);
    // The framework's operations: each call is checked against the grant.
    void add_operation(std::string name, RunOn where, Handler handler);
    void remove(std::string_view name);
    bool contains(std::string_view name) const;

    // Runs one message ({cmd, args} as JSON text) from the main thread. The
    // reply takes the envelope; it is called once, on the main thread for main
    // handlers and refusals, or on the worker that ran the handler.
    void dispatch(std::string_view message, const Caller& caller, std::function<void(std::string)> reply) const;

private:
    struct Entry {
        RunOn where;
        Handler handler;
        bool checked;
    };
    std::map<std::string, Entry, std::less<>> entries_;
    Runners runners_;
    PagePermissions permissions_;
};

}  // namespace kelmor::platform
