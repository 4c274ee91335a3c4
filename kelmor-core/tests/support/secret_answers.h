// support/secret_answers.h — what a credential-store call answered, as one
// comparable text: the value, "<absent>", "yes"/"no", or "<error: …>"; and
// what a vault opened a blob to.
#pragma once

#include "store/secrets.h"
#include "store/vault.h"

#include <span>

#include <string>

namespace kelmor::testing {

inline std::string read_answer(secrets::SecretStore& store, const secrets::SecretName& name) {
    auto r = store.get(name);
    if (!r) return "<error: " + r.error().message() + ">";
    if (!*r) return "<absent>";
    return std::string((*r)->begin(), (*r)->end());
}

inline std::string exists_answer(secrets::SecretStore& store, const secrets::SecretName& name) {
    auto r = store.exists(name);
    if (!r) return "<error: " + r.error().message() + ">";
    return *r ? "yes" : "no";
}

inline std::string opened_answer(const vault::Vault& vault, std::span<const uint8_t> blob) {
    auto r = vault.open(blob);
    if (!r) return "<error: " + r.error().message() + ">";
    return std::string(r->begin(), r->end());
}

}  // namespace kelmor::testing
