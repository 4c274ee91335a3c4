// base/text.h — text helpers shared by every module: the Unicode White_Space set,
// UTF-8 decoding (strict and lossy), counting and cutting by code points, the
// quoted debug form, strict integer parsing, saturating numeric conversions,
// and ICU's full lower-case mapping and Alphabetic property.
// Texts are UTF-8 in std::string; functions that take "text" expect valid
// UTF-8 and treat any stray byte as a non-space character.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kelmor::text {

// The 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Pieces between runs of White_Space; never yields an empty piece.
std::vector<std::string_view> split_white_space(std::string_view s);

// Decodes one code point at s[i] and advances i. An ill-formed sequence
// yields nullopt and advances past its maximal subpart (at least one byte).
std::optional<char32_t> next_code_point(std::string_view s, size_t& i);

bool is_valid_utf8(std::string_view bytes);
// Ill-formed sequences become U+FFFD, one per maximal subpart.
std::string decode_utf8_lossy(std::string_view bytes);
// Code points of a text (stray bytes become U+FFFD).
std::u32string to_code_points(std::string_view s);
void append_utf8(std::string& out, char32_t c);
std::string to_utf8(std::u32string_view s);

size_t count_code_points(std::string_view s);
// The longest prefix with at most n code points.
std::string_view cut_code_points(std::string_view s, size_t n);

// The text in double quotes with \" \\ \n \r \t \0 escaped and every other
// control character written as \u{hex}.
std::string debug_quote(std::string_view s);

// Decimal digits with at most one leading "+"; anything else, an empty
// text or a value above 2^64-1 is refused.
std::optional<uint64_t> parse_u64(std::string_view s);

// Float to integer that never has undefined behaviour: NaN gives 0, values
// beyond the range give the nearest bound, the rest truncate towards zero.
template <typename I>
I saturating_cast(double v) {
    static_assert(std::is_integral_v<I>);
    if (std::isnan(v)) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
    // 2^bits as a double is exact; anything at or above it saturates.
    constexpr double hi_excl = static_cast<double>(std::numeric_limits<I>::max()) + 1.0;
    if (v <= lo) return std::numeric_limits<I>::min();
    if (v >= hi_excl) return std::numeric_limits<I>::max();
    return static_cast<I>(v);
}

// ICU, root locale: the full lower-case mapping of one code point (may be
// several code points, as for U+0130) and the Alphabetic property.
std::u32string lower_full(char32_t c);
// The full lower-case mapping of every code point of a text.
std::string to_lower_full(std::string_view s);
bool is_alphabetic(char32_t c);

}  // namespace kelmor::text
