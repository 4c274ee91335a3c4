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

    // Success is valid; a rejected key invalid; a key that may not use the
    // service restricted (its message); every other failure unchecked.
    static KeyStatus from_check(const ProviderError* failure);

    Kind kind() const { return kind_; }
    const std::string& reason() const { return reason_; }
    // {"status": …} with "reason" after it for restricted and unchecked.
    json::OrderedJson to_json() const;

    bool operator==(const KeyStatus&) const = default;

private:
    KeyStatus(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
    Kind kind_;
    std::string reason_;
};

}  // namespace kelmor::providers::keys
