#include "base/json.h"

#include "base/json_depth.h"

#include "support/matchers.h"

#include <gtest/gtest.h>

namespace kelmor::json {
namespace {

using namespace std::string_view_literals;

TEST(ParseStrict, RefusesBomTrailingTextAndMalformedJson) {
    EXPECT_ERROR_TEXT(parse_strict("\xEF\xBB\xBF{}"), "invalid JSON: the text begins with a byte-order mark");
    // A raw NUL anywhere: the parser alone would stop at it and drop the rest.
    for (std::string_view bad :
         {"{} x"sv, "{}{}"sv, ""sv, "{"sv, "[1,]"sv, "{\"a\":1,}"sv, "tru"sv, "\"\xFF\""sv, "// c\n{}"sv,
          "{\"theme\":\"dark\"}\0{\"x\":1}"sv, "{}\0"sv, "\0{}"sv, "[1,\0 2]"sv, "{\"a\":\"b\0\"}"sv}) {
        SCOPED_TRACE(bad);
        auto r = parse_strict(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message().rfind("invalid JSON: ", 0), 0u) << r.error().message();
    }
    auto r = parse_strict("{\"a\": tru}");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("line 1, column"), std::string::npos) << r.error().message();
    EXPECT_OK(parse_strict(" {\"a\": [1, 2.5, null]} \n"));
    EXPECT_ERROR_TEXT(parse_strict("{\"theme\":\"dark\"}\0x"sv), "invalid JSON: a NUL byte at byte 17");
}

TEST(ParseStrict, RecordsEveryDuplicateWithItsObject) {
    auto r = parse_strict(
        R"({"a":1,"a":2,"list":[{"x":1},{"x":1,"x":2}],"o":{"y/~":0,"y/~":1},"b":[[1],[2]],"m":[1,"s",{"x":1,"x":2}]})");
    ASSERT_OK(r);
    // Scalar elements count as array positions too: the object after 1 and "s" is /m/2.
    const std::vector<Duplicate> want = {{"", "a"}, {"/list/1", "x"}, {"/o", "y/~"}, {"/m/2", "x"}};
    EXPECT_EQ(r->duplicates, want);
    EXPECT_TRUE(r->duplicated("/list/1", "x"));
    EXPECT_FALSE(r->duplicated("/list/0", "x"));
    EXPECT_EQ(r->value["a"], 2);  // the last one is kept

    EXPECT_ERROR_TEXT(refuse_duplicates(*r, "", {"b", "a"}, "settings"), "duplicate member \"a\" in settings");
    EXPECT_OK(refuse_duplicates(*r, "", {"b", "list"}, "settings"));
    EXPECT_EQ(pointer_token("y/~"), "y~1~0");
}

// Up to the bound a deep text is read with its pointers (one step kept per
// level); past it the text is refused at once, arrays or objects, whatever
// its depth.
TEST(ParseStrict, NestingIsBoundedAndReadInLinearMemory) {
    const size_t depth = kMaxDepth - 1;
    const std::string text = std::string(depth, '[') + R"({"a":1,"a":2})" + std::string(depth, ']');
    auto r = parse_strict(text);
    ASSERT_OK(r);
    ASSERT_EQ(r->duplicates.size(), 1u);
    EXPECT_EQ(r->duplicates[0].object.size(), 2 * depth);  // "/0" per level
    EXPECT_EQ(r->duplicates[0].object.substr(0, 6), "/0/0/0");

    const std::string too_deep = "invalid JSON: arrays and objects nested deeper than 512 levels";
    const auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    const auto objects = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += R"({"a":)";
        return s + "1" + std::string(n, '}');
    };
    for (const size_t n : {size_t{513}, size_t{32'768}, size_t{100'000}, size_t{200'000}}) {
        SCOPED_TRACE(n);
        EXPECT_ERROR_TEXT(parse_strict(arrays(n)), too_deep);
        EXPECT_ERROR_TEXT(parse_strict(objects(n)), too_deep);
        // Refused by depth even when the text would end badly.
        EXPECT_ERROR_TEXT(parse_strict(std::string(n, '[')), too_deep);
        EXPECT_FALSE(parse_lenient(arrays(n)));
        EXPECT_FALSE(parse_lenient(objects(n)));
    }
    EXPECT_OK(parse_strict(arrays(512)));
    EXPECT_OK(parse_strict(objects(512)));
    EXPECT_TRUE(parse_lenient(objects(512)));
    EXPECT_FALSE(parse_lenient("{"));
    EXPECT_EQ(parse_lenient(R"({"a":1,"a":2})"), Json::parse(R"({"a":2})"));
}

// Values built in the program may nest deeper than any text is let in; the
// writers never recurse on them.
TEST(Writers, AnyDepthIsWrittenWithoutRecursion) {
    const size_t depth = 100'000;
    Json deep = Json::array();
    OrderedJson ordered = OrderedJson::object();
    for (size_t i = 0; i < depth; ++i) {
        deep = Json::array({std::move(deep)});
        ordered = OrderedJson{{"a", std::move(ordered)}};
    }
    EXPECT_EQ(dump_compact(deep), std::string(depth, '[') + "[]" + std::string(depth, ']'));
    std::string objects;
    for (size_t i = 0; i < depth; ++i) objects += R"({"a":)";
    EXPECT_EQ(dump_compact(ordered), objects + "{}" + std::string(depth, '}'));
    const std::string pretty = dump_pretty(Json::array({Json::array({1})}));
    EXPECT_EQ(pretty, "[\n  [\n    1\n  ]\n]");
}

TEST(Writers, FloatsInShortestForm) {
    const std::pair<float, const char*> cases[] = {
        {0.3f, "0.3"},
        {1.0f, "1.0"},
        {1.25f, "1.25"},
        {-2.0f, "-2.0"},
        {0.1f, "0.1"},
        {100.0f, "100.0"},
        {16777216.0f, "16777216.0"},
        {1e20f, "1e+20"},
        {3.4028235e38f, "3.4028235e+38"},
    };
    for (const auto& [f, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(format_float(f), want);
        // Through a JSON value, not widened into a double's long digits.
        EXPECT_EQ(dump_compact(OrderedJson(float_value(f))), want);
    }
    EXPECT_EQ(dump_compact(OrderedJson(static_cast<double>(0.3f))), "0.30000001192092896");
    EXPECT_EQ(dump_compact(OrderedJson(std::nan(""))), "null");
}

TEST(Writers, PrettyAndCompactForms) {
    OrderedJson v;
    v["zeta"] = 1;
    v["alpha"] = OrderedJson::array({true, nullptr, "x\"\n\x01\xC3\xA9"});
    v["empty"] = OrderedJson::object();
    v["none"] = OrderedJson::array();
    EXPECT_EQ(dump_compact(v), R"({"zeta":1,"alpha":[true,null,"x\"\n\u0001é"],"empty":{},"none":[]})");
    EXPECT_EQ(dump_pretty(v),
              "{\n  \"zeta\": 1,\n  \"alpha\": [\n    true,\n    null,\n    \"x\\\"\\n\\u0001é\"\n  ],\n"
              "  \"empty\": {},\n  \"none\": []\n}");

    Json map;  // maps print in ascending byte order
    map["b"] = 1;
    map["B"] = 2;
    map["\xC3\xA9"] = 3;
    map["a"] = -4;
    EXPECT_EQ(dump_compact(map), "{\"B\":2,\"a\":-4,\"b\":1,\"\xC3\xA9\":3}");
    EXPECT_EQ(dump_compact(Json(18446744073709551615ull)), "18446744073709551615");
}

}  // namespace
}  // namespace kelmor::json
