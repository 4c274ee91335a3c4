// base/choice.h — small fixed choices written in JSON by name (providers, languages,
// themes): the table look-ups they share and the strict provider-name error.
// Guarantees: names are matched byte for byte; the lenient reading never
// fails. Each choice keeps its own table beside its type.
#pragma once

#include "base/json.h"
#include "base/text.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelmor::choice {

template <typename V>
struct Named {
    V value;
    std::string_view name;
};

template <typename V>
constexpr std::optional<V> find(std::span<const Named<V>> table, std::string_view name) {
    for (const auto& entry : table)
        if (entry.name == name) return entry.value;
    return std::nullopt;
}

// Every value of a choice is in its table, so a miss is a bug, not input.
template <typename V>
constexpr std::string_view name_of(std::span<const Named<V>> table, V value) {
    for (const auto& entry : table)
        if (entry.value == value) return entry.name;
    return {};
}

// A JSON string naming a value gives that value; anything else the fallback.
template <typename V>
V read_lenient(std::span<const Named<V>> table, const json::Json& value, V fallback) {
    if (!value.is_string()) return fallback;
    return find(table, value.get_ref<const std::string&>()).value_or(fallback);
}

// The error of a strict provider-name parse: unknown provider "x".
class UnknownProvider {
public:
    explicit UnknownProvider(std::string_view given) : text_("unknown provider " + text::debug_quote(given)) {}
    const std::string& message() const { return text_; }
    bool operator==(const UnknownProvider&) const = default;

private:
    std::string text_;
};

// A choice type Self built on a Table that declares `enum Value`, its names
// `kNames` and `kDefault`. The enumerators are reachable as Self::X, the value
// converts to Value for switch and comparison, and a default-built choice is
// kDefault.
template <typename Self, typename Table>
class Choice : public Table {
public:
    using Value = typename Table::Value;

    constexpr Choice() = default;
    constexpr Choice(Value v) : value_(v) {}  // NOLINT: a choice is its value
    constexpr operator Value() const { return value_; }

    // The name in JSON and command arguments.
    std::string_view name() const { return name_of<Value>(Table::kNames, value_); }
    // The value of exactly that name.
    static std::optional<Self> from_name(std::string_view name) {
        if (auto v = find<Value>(Table::kNames, name)) return Self(*v);
        return std::nullopt;
    }

private:
    Value value_ = Table::kDefault;
};

// A choice that any JSON value can be read as: its name gives that value,
// everything else kDefault.
template <typename Self, typename Table>
class LenientChoice : public Choice<Self, Table> {
public:
    using Choice<Self, Table>::Choice;

    static Self from_json(const json::Json& value) {
        return Self(read_lenient<typename Table::Value>(Table::kNames, value, Table::kDefault));
    }
};

// A provider choice reads leniently and adds the strict parse of its name.
template <typename Self, typename Table>
class ProviderChoice : public LenientChoice<Self, Table> {
public:
    using LenientChoice<Self, Table>::LenientChoice;

    // Exact name, case-sensitive, no trimming.
    static Result<Self, UnknownProvider> from_str(std::string_view name) {
        if (auto v = Self::from_name(name)) return *v;
        return unexpected(UnknownProvider(name));
    }
};

}  // namespace kelmor::choice
