// support/secret_answers.h — what a credential-store call answered, as one
// comparable text: the value, "<absent>", "yes"/"no", or "<error: …>".
#pragma once

#include "store/secrets.h"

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

}  // namespace kelmor::testing
