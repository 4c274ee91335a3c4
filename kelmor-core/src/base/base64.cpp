#include "base/base64.h"

#include <array>

namespace kelmor::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string encode(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    const size_t rest = bytes.size() - i;
    if (rest == 1) {
        const uint32_t n = uint32_t{bytes[i]} << 16;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::string encode(std::string_view bytes) {
    return encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<uint8_t>> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const size_t data_chars = last ? 4 - pad : 4;
        uint32_t n = 0;
        for (size_t k = 0; k < 4; ++k) {
            uint32_t v = 0;
            if (k < data_chars) {
                const int8_t d = kTable[static_cast<unsigned char>(text[i + k])];
                if (d < 0) return std::nullopt;
                v = static_cast<uint32_t>(d);
            } else if (text[i + k] != '=') {
                return std::nullopt;
            }
            n = (n << 6) | v;
        }
        out.push_back(static_cast<uint8_t>(n >> 16));
        if (data_chars >= 3) out.push_back(static_cast<uint8_t>(n >> 8));
        if (data_chars == 4) out.push_back(static_cast<uint8_t>(n));
        // Non-canonical: bits that the padding drops must be zero.
        if (data_chars == 2 && (n & 0xFFFF) != 0) return std::nullopt;
        if (data_chars == 3 && (n & 0xFF) != 0) return std::nullopt;
    }
    return out;
}

}  // namespace kelmor::base64
