/*
 * Pins down the text helpers at their edges: Unicode white space, lossy UTF-8 decoding, cutting by
 * code points, debug quoting, number parsing, saturating casts and lower-casing. Several tests
 * walk a table of inputs and wanted results, with a trace that names the failing row. Much of the
 * non-ASCII text is written as byte escapes, so that malformed sequences can stand beside
 * well-formed ones. The tests share no state and can run in any order.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelmor::text {
namespace {

TEST(WhiteSpace, IsExactlyTheUnicodeSet) {
    const char32_t set[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // The count catches extra members and the loop over the set catches missing ones; together
    // they prove that the two sets are equal below 0x11000.
    int count = 0;
    for (char32_t c = 0; c < 0x11000; ++c)
        if (is_white_space(c)) ++count;
    EXPECT_EQ(count, 25);
    for (char32_t c : set) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    // Neighbours that look like spaces but are not White_Space.
    for (char32_t c : {0x08, 0x1C, 0x180E, 0x200B, 0x2060, 0xFEFF}) EXPECT_FALSE(is_white_space(c));
}

TEST(WhiteSpace, TrimAndSplit) {
    const std::string ideographic = "\xE3\x80\x80";  // U+3000
    const std::string nbsp = "\xC2\xA0";
    EXPECT_EQ(trim(" \t\n hello \r\n"), "hello");
    EXPECT_EQ(trim(ideographic + "wort" + nbsp), "wort");
    EXPECT_EQ(trim("\xE2\x80\x8B"
                   "x"),
              "\xE2\x80\x8B"
              "x");  // zero-width space stays
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim_start("  a "), "a ");
    EXPECT_EQ(trim_end("  a "), "  a");
    // A stray byte at the end is not white space, so trimming backwards has to stop at it and
    // leave it in place.
    EXPECT_EQ(trim_end("a\xFF"), "a\xFF");

    const std::string words = "  one\ttwo" + ideographic + "three  ";
    // Runs of white space give no empty pieces, neither between words nor at the ends.
    const auto parts = split_white_space(words);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], "one");
    EXPECT_EQ(parts[1], "two");
    EXPECT_EQ(parts[2], "three");
    EXPECT_TRUE(split_white_space(" \n ").empty());
}

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
    const std::string R = "\xEF\xBF\xBD";
    // A sequence that starts well but breaks off becomes one replacement; a byte that cannot begin
    // or continue one is replaced by itself. In the last row E1 80, E2, F0 91 92 and F1 BF give
    // four replacements, and 41 stays "A". The literal "a\x80" is split before "b" because a hex
    // escape would take the b as a digit.
    const struct {
        std::string in, want;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a\x80"
         "b",
         "a" + R + "b"},
        {"\xC0\xAF", R + R},          // overlong lead: each byte alone
        {"\xE0\x80\x80", R + R + R},  // E0 needs A0..BF next
        {"\xED\xA0\x80", R + R + R},  // surrogate
        {"\xE2\x82", R},              // truncated: one replacement
        {"\xE2\x82"
         "A",
         R + "A"},
        {"\xF0\x9F\x98", R},  // truncated 4-byte
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xF5\x80", R + R},
        {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", R + R + R + R + "A"},  // Unicode's own example
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(debug_quote(c.in));
        EXPECT_EQ(decode_utf8_lossy(c.in), c.want);
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want);
    }
}

TEST(Utf8, CountAndCutByCodePoints) {
    // The five code points take 1, 2, 3, 4 and 1 bytes, so a cut at 2 keeps 3 bytes and a cut at 4
    // keeps 10.
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
    EXPECT_EQ(count_code_points(s), 5u);
    EXPECT_EQ(cut_code_points(s, 0), "");
    EXPECT_EQ(cut_code_points(s, 2), "a\xC3\xA9");
    EXPECT_EQ(cut_code_points(s, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(cut_code_points(s, 99), s);
    EXPECT_EQ(to_utf8(to_code_points(s)), s);
}

TEST(DebugQuote, EscapesLikeADebugForm) {
    // The row with a NUL gives its length, as a string built from the bare literal would end
    // before it. Control characters are written in hex without padding, while a printable é stays
    // as it is.
    const struct {
        std::string in, want;
    } cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
        {std::string("nul\0", 4), "\"nul\\0\""},
        {"\x1b[0m", "\"\\u{1b}[0m\""},
        {"\x7f", "\"\\u{7f}\""},
        {"it's \xC3\xA9", "\"it's \xC3\xA9\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(debug_quote(c.in), c.want);
    }
}

TEST(ParseU64, AcceptsDigitsWithOneOptionalPlus) {
    // The largest 64-bit value is accepted and the next one gives nullopt instead of wrapping
    // round to 0. Leading zeros do not mean octal.
    const struct {
        const char* in;
        std::optional<uint64_t> want;
    } cases[] = {
        {"0", 0},
        {"5", 5},
        {"+5", 5},
        {"007", 7},
        {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"-5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"++5", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(parse_u64(c.in), c.want);
    }
}

TEST(SaturatingCast, NeverUndefined) {
    // A plain cast of NaN or of a value out of range is undefined in C++. Here NaN becomes 0,
    // values out of range stop at the nearest limit, and fractions are cut towards zero.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(saturating_cast<uint64_t>(nan), 0u);
    EXPECT_EQ(saturating_cast<uint64_t>(-1.0), 0u);
    EXPECT_EQ(saturating_cast<uint64_t>(-inf), 0u);
    EXPECT_EQ(saturating_cast<uint64_t>(inf), std::numeric_limits<uint64_t>::max());
    // This double is 2^64, one more than the maximum. The maximum itself rounds up to it as a
    // double, so a bare "greater than" test would let it through.
    EXPECT_EQ(saturating_cast<uint64_t>(1.8446744073709552e19), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(saturating_cast<uint64_t>(2.9), 2u);
    EXPECT_EQ(saturating_cast<uint32_t>(5e9), std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(saturating_cast<int16_t>(-40000.0), std::numeric_limits<int16_t>::min());
    EXPECT_EQ(saturating_cast<int16_t>(-2.7), -2);
    EXPECT_EQ(saturating_cast<int64_t>(9.3e18), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(saturating_cast<int64_t>(nan), 0);
}

TEST(Icu, FullLowerCaseAndAlphabetic) {
    EXPECT_EQ(lower_full(U'A'), U"a");
    EXPECT_EQ(lower_full(U'\u00C9'), U"\u00E9");
    EXPECT_EQ(lower_full(U'\u0130'), U"i\u0307");  // full mapping, two code points
    // A lone code point has no word around it, so capital sigma gives the ordinary small form and
    // not the word-final one.
    EXPECT_EQ(lower_full(U'\u03A3'), U"\u03C3");
    EXPECT_EQ(lower_full(U'7'), U"7");
    EXPECT_TRUE(is_alphabetic(U'\u00DF'));
    EXPECT_TRUE(is_alphabetic(U'\u4E2D'));
    EXPECT_FALSE(is_alphabetic(U'7'));
    EXPECT_FALSE(is_alphabetic(U'\''));
}

}  // namespace
}  // namespace kelmor::text
