/*
 * Decodes UTF-8 into code points, encodes it back, and builds trimming, splitting, counting,
 * quoting and lower-casing on top. next_code_point is the one decoder: the functions that walk
 * UTF-8 call it with an index that it moves on by at least one byte, so their loops end on any
 * input. An ill-formed sequence comes back as nullopt, and the caller decides what that means,
 * such as a failure, U+FFFD or a non-space character. Trimming, splitting and cutting return views
 * into the caller's text, which has to outlive them.
 */
#include "base/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <array>
#include <charconv>
#include <cstdio>

namespace kelmor::text {

bool is_white_space(char32_t c) {
    // clang-format off
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // Eleven spaces in a row; U+200B, the zero width space, lies just outside and is not
            // White_Space.
            return c >= 0x2000 && c <= 0x200A;
    }
    // clang-format on
}

// i must be below s.size(), as the first byte is read unchecked. The lead byte gives the count of
// further bytes and the top bits, then each further byte adds six bits: E2 82 AC starts with 0x2,
// goes to 0x82 and ends at 0x20AC.
std::optional<char32_t> next_code_point(std::string_view s, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp;
    // C0 and C1 could only start an overlong form of an ASCII character, so they fall to the last
    // branch with stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // A smaller second byte would be an overlong form of something below U+0800; after ED, one
        // above 9F would give a surrogate.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        // The same for overlong forms below U+10000; after F4, a second byte above 8F would pass
        // U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++i;
        return std::nullopt;
    }
    size_t k = i + 1;
    for (size_t n = 0; n < need; ++n, ++k) {
        const unsigned char lo_n = n == 0 ? lo : 0x80;
        const unsigned char hi_n = n == 0 ? hi : 0xBF;
        // In E2 82 41 the 41 offends, so i stops on it and the next call reads it as "A".
        if (k >= s.size() || byte(k) < lo_n || byte(k) > hi_n) {
            // The maximal subpart ends before the offending byte.
            i = k;
            return std::nullopt;
        }
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    i = k;
    return cp;
}

bool is_valid_utf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size())
        if (!next_code_point(bytes, i)) return false;
    return true;
}

// Expects a Unicode scalar value and does not check: a surrogate would come out as three bytes
// that next_code_point refuses.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const size_t start = i;
        if (next_code_point(bytes, i)) out.append(bytes.substr(start, i - start));
        else out.append("\xEF\xBF\xBD");
    }
    return out;
}

std::u32string to_code_points(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) out.push_back(next_code_point(s, i).value_or(U'\uFFFD'));
    return out;
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

std::string_view trim_start(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t next = i;
        auto c = next_code_point(s, next);
        if (!c || !is_white_space(*c)) break;
        i = next;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    size_t end = s.size();
    while (end > 0) {
        size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        size_t i = start;
        auto c = next_code_point(s, i);
        // The character must end exactly at end. In 20 80 the step back lands on the space, which
        // decodes to one byte only, so the stray 80 stays and trimming stops.
        if (!c || i != end || !is_white_space(*c)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> out;
    // npos means that no piece is open; a piece opens at its first non-space and closes at the
    // next space.
    size_t i = 0, piece = std::string_view::npos;
    while (i < s.size()) {
        const size_t at = i;
        auto c = next_code_point(s, i);
        const bool space = c && is_white_space(*c);
        if (space && piece != std::string_view::npos) {
            out.push_back(s.substr(piece, at - piece));
            piece = std::string_view::npos;
        } else if (!space && piece == std::string_view::npos) {
            piece = at;
        }
    }
    if (piece != std::string_view::npos) out.push_back(s.substr(piece));
    return out;
}

// An ill-formed sequence counts as one, so the result equals the length of to_code_points.
size_t count_code_points(std::string_view s) {
    size_t n = 0, i = 0;
    while (i < s.size()) {
        next_code_point(s, i);
        ++n;
    }
    return n;
}

std::string_view cut_code_points(std::string_view s, size_t n) {
    size_t i = 0;
    for (size_t k = 0; k < n && i < s.size(); ++k) next_code_point(s, i);
    return s.substr(0, i);
}

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    size_t i = 0;
    while (i < s.size()) {
        const size_t start = i;
        auto c = next_code_point(s, i);
        if (!c) {
            // Written as an escape, so a bad byte differs from a real U+FFFD in the text, which is
            // copied as it is.
            out.append("\\u{fffd}");
            continue;
        }
        switch (*c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case 0: out.append("\\0"); break;
            default:
                if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(*c));
                    out.append(buf);
                } else {
                    out.append(s.substr(start, i - start));
                }
        }
    }
    out.push_back('"');
    return out;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char ch : s)
        if (ch < '0' || ch > '9') return std::nullopt;
    uint64_t v = 0;
    // Only digits are left here, so the remaining failure is overflow: 18446744073709551616 is
    // refused, one less is accepted.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string to_lower_full(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Each code point is mapped without its neighbours, so a capital sigma at the end of a word
    // becomes the ordinary small sigma.
    for (char32_t c : to_code_points(s))
        for (char32_t l : lower_full(c)) append_utf8(out, l);
    return out;
}

std::u32string lower_full(char32_t c) {
    // Not a scalar value: it is returned unchanged, because U16_APPEND_UNSAFE below does not check
    // its input.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::u32string(1, c);
    std::array<UChar, 2> src{};
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src.data(), src_len, static_cast<UChar32>(c));
    std::array<UChar, 8> dst{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), src_len, "", &status);
    if (U_FAILURE(status) || n > static_cast<int32_t>(dst.size())) return std::u32string(1, c);
    std::u32string out;
    for (int32_t k = 0; k < n;) {
        UChar32 cp;
        // Joins a surrogate pair into one code point and moves k past it; U+0130 gives two code
        // points, "i" and U+0307.
        U16_NEXT(dst.data(), k, n, cp);
        out.push_back(static_cast<char32_t>(cp));
    }
    return out;
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

}  // namespace kelmor::text
