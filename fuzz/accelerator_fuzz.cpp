// Accelerator texts from the page and the settings file: parsing and labelling
// never fail badly, and an accepted text obeys the grammar and the rules.
#include "shortcut.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using kelmor::shortcut::HotKey;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto grammar = kelmor::shortcut::parse_accelerator(text);
    const auto key = kelmor::shortcut::parse(text);
    const auto shown = kelmor::shortcut::label(text);
    if (!grammar && shown != text) std::abort();
    if (!key) return 0;
    if (!grammar || *grammar != *key || key->code.empty()) std::abort();
    const bool strong = key->has(HotKey::control) || key->has(HotKey::alt) || key->has(HotKey::super);
    if (!strong && !(key->code.size() >= 2 && key->code[0] == 'F')) std::abort();
    return 0;
}
