/*
 * Checks Base64 coding against known pairs in both directions, then that input given in pieces
 * codes like one run, and last that decoding accepts only the canonical form.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace kelmor::base64 {
namespace {

std::string as_text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, coded] : vectors) {
        SCOPED_TRACE(coded);
        EXPECT_EQ(encode(std::string_view(plain)), coded);
        auto back = decode(coded);
        ASSERT_TRUE(back);
        EXPECT_EQ(as_text(*back), plain);
    }
    // Bytes above 0x7F catch sign errors, and the group 00 FB FF ends in six set bits, which code
    // as "/".
    const std::vector<uint8_t> all = {0x00, 0xFB, 0xFF, 0x3E, 0x3F};
    EXPECT_EQ(encode(all), "APv/Pj8=");
    EXPECT_EQ(decode("APv/Pj8="), all);
}

// Groups that straddle the pieces, and pieces of one or two bytes, must code
// exactly as the whole run does; what was in the string before stays.
TEST(Base64, PiecesCodeAsTheirWholeRun) {
    std::vector<uint8_t> bytes(11);
    // The unsigned subtraction wraps, which gives eleven different bytes. Eleven is three full
    // groups and two bytes, so the end needs padding.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xF7 - 29 * i);
    const std::span<const uint8_t> all(bytes);
    // Tries every pair of cut points, empty pieces included. With a = 1 and b = 2 the first group
    // draws on three pieces.
    for (size_t a = 0; a <= bytes.size(); ++a)
        for (size_t b = a; b <= bytes.size(); ++b) {
            SCOPED_TRACE(::testing::Message() << a << " " << b);
            const std::span<const uint8_t> pieces[] = {all.subspan(0, a), all.subspan(a, b - a), all.subspan(b)};
            std::string out = "x:";
            encode_append(out, pieces);
            EXPECT_EQ(out, "x:" + encode(all));
        }
}

TEST(Base64, RefusesEverythingNonCanonical) {
    // "Zh==" and "Zm9=" have the right shape but set bits that the padding leaves unused: "h" is
    // 33, where "g" is 32.
    for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zg==Zg==", "Z===", "====", "Zm9v\n", " Zm9v", "Zm-v", "Zm_v",
                            "Zm9vYg=a", "Zg=\x3d\x3d"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decode(bad));
    }
}

}  // namespace
}  // namespace kelmor::base64
