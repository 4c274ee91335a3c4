/*
 * Turns bytes into Base64 text and back, three bytes to four characters. The encoders pack each
 * group into the low 24 bits of an integer for put_bits, and differ in where the input lies:
 * encode_append carries an unfinished group from piece to piece, encode_to takes one run and
 * writes to a buffer the caller has sized. decode reverses this through kTable, which is built at
 * compile time from the same alphabet, and gives nothing at the first fault.
 */
#include "base/base64.h"

#include <array>

namespace kelmor::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
    std::array<int8_t, 256> t{};
    // -1 marks a character outside the alphabet. '=' is one of them, so decode refuses padding
    // wherever data is due.
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kTable = make_table();

}  // namespace

namespace {

// Four characters for the 24 bits in the low end of n.
void put_bits(char* out, uint32_t n) {
    out[0] = kAlphabet[(n >> 18) & 63];
    out[1] = kAlphabet[(n >> 12) & 63];
    out[2] = kAlphabet[(n >> 6) & 63];
    out[3] = kAlphabet[n & 63];
}

void put_group(char* out, const uint8_t* p) { put_bits(out, (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]); }

}  // namespace

void encode_append(std::string& out, std::span<const std::span<const uint8_t>> pieces) {
    size_t total = 0;
    for (const auto& piece : pieces) total += piece.size();
    const size_t at = out.size();
    // Sized exactly, with the last group rounded up: 4 bytes take 8 characters. dst is taken
    // afterwards, because resize may move the buffer.
    out.resize(at + (total + 2) / 3 * 4);
    char* dst = out.data() + at;
    // A group begun in one piece and ended in the next is carried as bits,
    // not in a byte array (g++ 12 at -O3 cannot see such an array's index stay
    // below 3 and warns with -Wstringop-overflow).
    uint32_t carry = 0;
    size_t have = 0;
    for (const auto& piece : pieces) {
        const uint8_t* p = piece.data();
        size_t i = 0;
        // Completes the group left over from earlier pieces. Afterwards either have is 0 or this
        // piece is used up, so the whole-group loop below never starts in mid-group.
        while (have != 0 && i < piece.size()) {
            carry = (carry << 8) | p[i++];
            if (++have == 3) {
                put_bits(dst, carry);
                dst += 4;
                carry = 0;
                have = 0;
            }
        }
        for (; i + 3 <= piece.size(); i += 3, dst += 4) put_group(dst, p + i);
        for (; i < piece.size(); ++i, ++have) carry = (carry << 8) | p[i];
    }
    if (have) {
        // Moves the one or two leftover bytes to the top of the 24 bits. The single byte 0x4D
        // becomes 0x4D0000, "TQAA", and the loop turns the last two characters into '=': "TQ==".
        put_bits(dst, carry << (8 * (3 - have)));
        for (size_t k = have + 1; k < 4; ++k) dst[k] = '=';
    }
}

void encode_to(char* out, std::span<const uint8_t> bytes) {
    const uint8_t* p = bytes.data();
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, out += 4) put_group(out, p + i);
    const size_t rest = bytes.size() - i;
    if (rest == 0) return;
    uint32_t n = uint32_t{p[i]} << 16;
    if (rest == 2) n |= uint32_t{p[i + 1]} << 8;
    put_bits(out, n);
    // One or two leftover bytes both end in '='; a single byte needs the second one too.
    out[3] = '=';
    if (rest == 1) out[2] = '=';
}

std::string encode(std::span<const uint8_t> bytes) {
    std::string out;
    const std::span<const uint8_t> one[] = {bytes};
    encode_append(out, one);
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
        // Padding is allowed for in the last group alone; there, the positions from data_chars on
        // must hold '='.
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
            // Padding shifts in six zero bits, so the bytes sit at the same places in n for a
            // short group as for a full one.
            n = (n << 6) | v;
        }
        out.push_back(static_cast<uint8_t>(n >> 16));
        if (data_chars >= 3) out.push_back(static_cast<uint8_t>(n >> 8));
        if (data_chars == 4) out.push_back(static_cast<uint8_t>(n));
        // Non-canonical: bits that the padding drops must be zero.
        if (data_chars == 2 && (n & 0xFFFF) != 0) return std::nullopt;
        // Without these checks several texts would decode to the same bytes: "TR==" carries the
        // byte of "TQ==" but leaves 0x1000 in the dropped bits, so it is refused.
        if (data_chars == 3 && (n & 0xFF) != 0) return std::nullopt;
    }
    return out;
}

}  // namespace kelmor::base64
