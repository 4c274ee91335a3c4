#include "base/base64.h"

#include <gtest/gtest.h>

namespace kelmor::base64 {
namespace {

std::string as_text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, coded] : vectors) {
        SCOPED_TRACE(coded);
        EXPECT_EQ(encode(std::string_view(plain)), coded);
        auto back = decode(coded);
        ASSERT_TRUE(back);
        EXPECT_EQ(as_text(*back), plain);
    }
    const std::vector<uint8_t> all = {0x00, 0xFB, 0xFF, 0x3E, 0x3F};
    EXPECT_EQ(encode(all), "APv/Pj8=");
    EXPECT_EQ(decode("APv/Pj8="), all);
}

TEST(Base64, RefusesEverythingNonCanonical) {
    for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zg==Zg==", "Z===", "====", "Zm9v\n",
                            " Zm9v", "Zm-v", "Zm_v", "Zm9vYg=a", "Zg=\x3d\x3d"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decode(bad));
    }
}

}  // namespace
}  // namespace kelmor::base64
