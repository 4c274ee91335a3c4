#include "providers/mistral.h"

#include <string>

namespace kelmor::providers::mistral {

bool is_batch_model(std::string_view model) {
    // Only ASCII words are looked for, so ASCII lower-casing answers exactly
    // as full Unicode lower-casing would.
    std::string lower(model);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
    if (!has("voxtral") || has("realtime")) return false;
    return has("transcribe") || lower == "voxtral-mini-latest";
}

}  // namespace kelmor::providers::mistral
