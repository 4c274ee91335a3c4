/*
 * Turns the outcome of a key check into the status the page receives: from_check sorts a failure
 * by its kind, and to_json writes out what the chosen factory kept.
 */
#include "stt/keys.h"

namespace kelmor::providers::keys {

KeyStatus KeyStatus::from_check(const ProviderError* failure) {
    if (!failure) return valid();
    switch (failure->kind()) {
        case ProviderError::Kind::InvalidKey: return invalid();
        case ProviderError::Kind::Forbidden: return restricted(failure->text());
        // Such a failure does not settle whether the key is good, so it must not be shown as
        // invalid.
        default: return unchecked(*failure);
    }
}

KeyStatus KeyStatus::unchecked(const ProviderError& failure) {
    KeyStatus status(Kind::Unchecked, failure.message());
    status.code_ = std::string(failure.code());
    // The page words the failure in its own sentence, with this as the detail.
    status.detail_ = failure.text();
    return status;
}

json::OrderedJson KeyStatus::to_json() const {
    // Indexed by the value of Kind, so the order must follow the enum, and a new kind needs its
    // name here.
    static constexpr const char* kNames[] = {"valid", "invalid", "restricted", "unchecked"};
    json::OrderedJson j = json::OrderedJson::object();
    j["status"] = kNames[static_cast<size_t>(kind_)];
    if (kind_ == Kind::Restricted || kind_ == Kind::Unchecked) j["reason"] = reason_;
    if (!code_.empty()) j["code"] = code_;
    if (!detail_.empty()) j["detail"] = detail_;
    return j;
}

}  // namespace kelmor::providers::keys
