// stt/keys.h — KeyStatus, the outcome of checking an API key with
// its provider (Stt::validate_key), as the page receives it.
#pragma once

#include "base/json.h"
#include "net/error.h"

#include <cstdint>
#include <string>

namespace kelmor::providers::keys {

class KeyStatus {
public:
    enum class Kind : uint8_t { Valid, Invalid, Restricted, Unchecked };

    static KeyStatus valid() { return KeyStatus(Kind::Valid, {}); }
    static KeyStatus invalid() { return KeyStatus(Kind::Invalid, {}); }
    static KeyStatus restricted(std::string reason) { return KeyStatus(Kind::Restricted, std::move(reason)); }
    static KeyStatus unchecked(std::string reason) { return KeyStatus(Kind::Unchecked, std::move(reason)); }
    // Unchecked by that failure: its text, its page code and its technical detail.
    static KeyStatus unchecked(const ProviderError& failure);

    // Success is valid; a rejected key invalid; a key that may not use the
    // service restricted (its message); every other failure unchecked.
    static KeyStatus from_check(const ProviderError* failure);

    Kind kind() const { return kind_; }
    const std::string& reason() const { return reason_; }
    // The failure's code ("network", "timeout", …) and its technical text, for
    // an unchecked key; empty otherwise.
    const std::string& code() const { return code_; }
    const std::string& detail() const { return detail_; }
    // {"status": …} with "reason" after it for restricted and unchecked, then
    // "code" and "detail" where an unchecked key has them.
    json::OrderedJson to_json() const;

    bool operator==(const KeyStatus&) const = default;

private:
    KeyStatus(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
    Kind kind_;
    std::string reason_;
    std::string code_;
    std::string detail_;
};

}  // namespace kelmor::providers::keys
