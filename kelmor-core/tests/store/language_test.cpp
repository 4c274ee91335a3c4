/*
 * Checks how a language tag, given as text or as a JSON value, is matched against the fixed list
 * in kTags. SpokenLanguage::from_tag can come back empty, while DictationLanguage::from_json puts
 * "auto" in place of whatever it cannot match. Most checks are tables walked in a loop, where
 * SCOPED_TRACE names the row that failed.
 */
#include "store/language.h"

#include <gtest/gtest.h>

namespace kelmor::language {
namespace {

using json::Json;

TEST(SpokenLanguage, FromTagIgnoresAsciiCaseOnly) {
    // clang-format off
    const struct {
        const char* text;
        const char* want;  // nullptr: not a tag
    } cases[] = {
        {"de-DE", "de-DE"}, {"de-de", "de-DE"}, {"DE-DE", "de-DE"}, {"De-De", "de-DE"},
        {"ZH-cn", "zh-CN"}, {"th-TH", "th-TH"},
        {"de", nullptr},     {"de-AT", nullptr}, {" de-DE", nullptr}, {"de-DE ", nullptr},
        {"de_DE", nullptr},  {"", nullptr},      {"en-US-x", nullptr}, {"auto", nullptr},
        // Only A-Z fold: a Kelvin sign or dotted capital I is no "k" or "i".
        {"\xE2\x84\xAA" "o-KR", nullptr}, {"\xC4\xB0t-IT", nullptr},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = SpokenLanguage::from_tag(c.text);
        if (c.want == nullptr) {
            EXPECT_FALSE(got);
        } else {
            // Has to be an ASSERT: the next line dereferences the result, which must not happen
            // when it is empty.
            ASSERT_TRUE(got);
            EXPECT_EQ(got->tag(), c.want);
        }
    }
}

TEST(SpokenLanguage, EveryTagIsFoundAndHasItsCode) {
    // Pins the size of the list, so adding or dropping a tag fails here until the number is
    // changed too.
    ASSERT_EQ(kTags.size(), 20u);
    for (auto tag : kTags) {
        SCOPED_TRACE(std::string(tag));
        const auto got = SpokenLanguage::from_tag(tag);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->tag(), tag);
        // The code is the first two characters of the tag, "zh" for "zh-CN"; a tag with a
        // three-letter language would break this.
        EXPECT_EQ(got->code(), tag.substr(0, 2));
    }
    EXPECT_EQ(SpokenLanguage::known("zh-CN").code(), "zh");
    EXPECT_EQ(SpokenLanguage::known("pt-BR").tag(), "pt-BR");
}

TEST(DictationLanguage, ReadingNeverFails) {
    // clang-format off
    const struct {
        Json value;
        const char* want;
    } cases[] = {
        {"de-de", "de-DE"}, {"DE-DE", "de-DE"}, {"ZH-CN", "zh-CN"},
        {"auto", "auto"},   {"AUTO", "auto"},   {"de", "auto"},   {"de-AT", "auto"},
        {" de-DE", "auto"}, {"de_DE", "auto"},  {nullptr, "auto"}, {7, "auto"},
        {true, "auto"},     {Json::array({"de-DE"}), "auto"},     {Json{{"tag", "de-DE"}}, "auto"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const DictationLanguage got = DictationLanguage::from_json(c.value);
        EXPECT_EQ(got.name(), c.want);
        // is_auto() must agree with name(), also where "auto" only stands in for a value that did
        // not match.
        EXPECT_EQ(got.is_auto(), std::string_view(c.want) == "auto");
    }
    EXPECT_EQ(DictationLanguage().name(), "auto");
    EXPECT_EQ(DictationLanguage(SpokenLanguage::known("zh-CN")).name(), "zh-CN");
}

}  // namespace
}  // namespace kelmor::language
