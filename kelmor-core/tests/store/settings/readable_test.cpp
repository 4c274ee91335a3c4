/*
 * Checks the lenient readers for JSON values, which report no error: a value of the wrong type
 * becomes false, is left out or falls back to a default. Also pins the JSON form in which string
 * maps and vocabulary terms are written.
 */
#include "store/settings/readable.h"

#include <gtest/gtest.h>

namespace kelmor::settings {
namespace {

using json::Json;
using vocabulary::VocabTerm;

TEST(ReadableBool, OnlyBooleans) {
    EXPECT_TRUE(readable_bool(true));
    // There is no truthiness: 1, "true" and [true] all read as false.
    for (const Json& v : {Json(false), Json("true"), Json(1), Json(nullptr), Json::array({true}), Json::object()})
        EXPECT_FALSE(readable_bool(v)) << v.dump();
}

TEST(ReadableStrings, KeepsOnlyStringMembersUnchanged) {
    EXPECT_EQ(readable_strings(Json::parse(R"({"a": " x ", "b": 5, "c": {"d": "e"}, "e": "", "f": null, "g": true})")),
              (StringMap{{"a", " x "}, {"e", ""}}));
    EXPECT_TRUE(readable_strings(Json::parse(R"(["a", "b"])")).empty());
    EXPECT_TRUE(readable_strings(Json("a")).empty());
    // Keys come out in byte order, so "B" (0x42) precedes "a" (0x61).
    EXPECT_EQ(json::dump_compact(write_strings({{"b", "1"}, {"B", "2"}, {"a", "3"}})), R"({"B":"2","a":"3","b":"1"})");
}

TEST(ReadableTerms, DropsWhatIsNotATerm) {
    const auto got = readable_terms(Json::parse(R"([
        "plain", {"variants": ["x"]}, {"term": 5}, null,
        {"term": " Kelmor ", "variants": [3, null, "kelmer", ""], "fuzzy": false, "other": 1},
        {"term": ""},
        {"term": "Voxtral", "variants": "voxtrel", "fuzzy": "false"},
        {"term": "A", "fuzzy": 0}, {"term": "B", "fuzzy": null}, {"term": "C", "fuzzy": true},
        {"term": "C"}
    ])"));
    // Four of the eleven entries have no string "term" and are dropped; an empty term stays. Fuzzy
    // is true unless the value is the boolean false, so "false", 0 and null leave it on. Variants
    // that are not a list become empty, and inside a list only the strings survive.
    const std::vector<VocabTerm> want = {
        {" Kelmor ", {"kelmer", ""}, false},
        {"", {}, true},
        {"Voxtral", {}, true},
        {"A", {}, true},
        {"B", {}, true},
        {"C", {}, true},
        {"C", {}, true},  // duplicates are kept
    };
    EXPECT_EQ(got, want);
    // A lone term object is not taken as a list of one.
    EXPECT_TRUE(readable_terms(Json::parse(R"({"term": "x"})")).empty());
    EXPECT_TRUE(readable_terms(nullptr).empty());
}

TEST(VocabTerm, WritesAllMembersInOrder) {
    const VocabTerm term{"Kelmor", {"kelmer", "kel more"}, false};
    EXPECT_EQ(json::dump_compact(term.to_json()),
              R"({"term":"Kelmor","variants":["kelmer","kel more"],"fuzzy":false})");
    EXPECT_EQ(json::dump_compact(VocabTerm{"x", {}, true}.to_json()), R"({"term":"x","variants":[],"fuzzy":true})");
    EXPECT_EQ(VocabTerm::from_json(Json::parse(json::dump_compact(term.to_json()))), term);
}

}  // namespace
}  // namespace kelmor::settings
