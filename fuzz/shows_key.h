// fuzz/shows_key.h — whether a text shown to the user gives the key away:
// as written, in hex (either case) or in Base64.
#pragma once

#include "base/base64.h"

#include <string>
#include <string_view>

namespace kelmor::fuzzing {

inline bool shows_key(std::string_view shown, std::string_view key) {
    std::string lower(shown);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string hex;
    for (char ch : key) {
        const auto c = static_cast<unsigned char>(ch);
        hex += "0123456789abcdef"[c >> 4];
        hex += "0123456789abcdef"[c & 0xF];
    }
    // The characters of the key's own Base64 that hold its bits alone.
    const std::string base64 = base64::encode(key).substr(0, key.size() * 8 / 6);
    return shown.find(key) != std::string_view::npos || lower.find(hex) != std::string::npos ||
           shown.find(base64) != std::string_view::npos;
}

}  // namespace kelmor::fuzzing
