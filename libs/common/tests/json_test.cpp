/*
 * Pins the exact behaviour of the JSON helpers: repairing bad UTF-8, writing compact and indented
 * text, pointer lookup, typed getters and the nesting limit. Parsing hands back either a document
 * or an error string, so the tests check the result before dereferencing it. Lookups and getters
 * report a miss through nullptr or nullopt. Expected outputs are compared byte for byte, so a
 * change in spacing, key order or error wording shows up here.
 */
#include <quenfold/common/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qc = quenfold::common;

namespace {

// A byte run that could still have begun a valid character becomes one replacement, while a byte
// that cannot continue the one before it starts a new one. E2 82 is a good start of a three-byte
// character and gives one; in ED A0 80 the A0 may not follow ED, so the three bytes give three.
TEST(Json, LossyUtf8ReplacesMaximalInvalidSubparts) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::string r = "\xEF\xBF\xBD";
    // Some literals are split after a hex escape because the escape swallows every hex digit that
    // follows: "\xFF" directly followed by b would be read as \xFFb.
    const Case cases[] = {
        {"plain \xC3\xA9 text", "plain \xC3\xA9 text"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xE2\x82", r}, // truncated 3-byte sequence: one replacement
        {"\xE2\x82"
         "A",
         r + "A"},
        {"\xF0\x9F\x98", r},                 // truncated 4-byte sequence
        {"\xED\xA0\x80", r + r + r},         // surrogate: each byte replaced
        {"\xC0\xAF", r + r},                 // overlong
        {"\xF4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
        {"\x80\x80", r + r},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qc::lossy_utf8(c.input), c.expected) << c.input;
    }
}

TEST(Json, NumbersKeepTheirKindAndNonFiniteBecomesNull) {
    // 40.0 and 40 differ only in kind, and the largest uint64 would lose digits if it went through
    // a double. The keys are listed unsorted because the output is expected in byte order.
    qc::Json doc = {{"float", 40.0},       {"int", 40},
                    {"neg", -3},           {"big", std::numeric_limits<std::uint64_t>::max()},
                    {"nan", std::nan("")}, {"inf", std::numeric_limits<double>::infinity()}};
    EXPECT_EQ(
        qc::dump_compact(doc),
        R"({"big":18446744073709551615,"float":40.0,"inf":null,"int":40,"nan":null,"neg":-3})");
    auto parsed = qc::parse_json(R"({"b": 1, "a": 2.0, "c": -1})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(qc::dump_compact(*parsed), R"({"a":2.0,"b":1,"c":-1})");
    // A non-negative integer parses as unsigned and a negative one as signed, which is what the
    // integer getters have to cope with.
    EXPECT_TRUE((*parsed)["b"].is_number_unsigned());
    EXPECT_FALSE((*parsed)["c"].is_number_unsigned());
}

TEST(Json, PrettyDumpMatchesTwoSpaceLayout) {
    auto parsed = qc::parse_json(R"({"a": [1, {}], "b": [], "c": {"d": "\u00e9"}})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(qc::dump_pretty(*parsed), "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": [],\n  "
                                        "\"c\": {\n    \"d\": \"\xC3\xA9\"\n  }\n}");
    // Invalid UTF-8 inside a value is replaced instead of throwing.
    EXPECT_EQ(qc::dump_compact(qc::Json("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

TEST(Json, PointerLookupNeverThrows) {
    // These keys need pointer escapes: ~1 stands for the slash in "b/c" and ~0 for the tilde in
    // "~k". The empty key is reached with "/", which differs from the empty pointer.
    auto doc = qc::parse_json(R"({"a": {"b/c": [10, 20], "~k": true}, "": 1})");
    ASSERT_TRUE(doc);
    ASSERT_NE(qc::find_pointer(*doc, "/a/b~1c/1"), nullptr);
    EXPECT_EQ(*qc::find_pointer(*doc, "/a/b~1c/1"), 20);
    EXPECT_EQ(*qc::find_pointer(*doc, "/a/~0k"), true);
    EXPECT_EQ(*qc::find_pointer(*doc, "/"), 1);
    // The addresses are compared because the empty pointer must give the document itself, not a
    // copy.
    EXPECT_EQ(qc::find_pointer(*doc, ""), &*doc);
    // In order: no leading slash, unknown key, index past a two-element array, leading zero, the
    // past-the-end mark, a non-number index, an undefined escape, a step into a number, and a
    // tilde with nothing after it.
    for (const char* miss : {"a", "/x", "/a/b~1c/2", "/a/b~1c/01", "/a/b~1c/-", "/a/b~1c/x",
                             "/a/~2k", "/a/b~1c/0/z", "/a/~"}) {
        EXPECT_EQ(qc::find_pointer(*doc, miss), nullptr) << miss;
    }
}

TEST(Json, ParseErrorsAndTypedGetters) {
    EXPECT_FALSE(qc::parse_json("{\"a\": }"));
    EXPECT_FALSE(qc::parse_json("{} {}"));
    EXPECT_FALSE(qc::parse_json(""));
    // Numbers beyond double range are errors, not exceptions.
    for (const char* overflow : {"1e400", R"({"code": -1e999})"}) {
        auto result = qc::parse_json(overflow);
        ASSERT_FALSE(result) << overflow;
        // The message quotes just the number, not the text around it, so the second input is
        // expected to report -1e999.
        EXPECT_EQ(result.error(), std::string("number overflow parsing '") +
                                      (overflow[0] == '1' ? "1e400" : "-1e999") + "'");
    }
    auto doc = qc::parse_json(R"({"s": "x", "n": -2, "u": 7, "f": 1.5, "b": false})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(qc::get_string(*doc, "s"), "x");
    EXPECT_EQ(qc::get_string(*doc, "n"), std::nullopt);
    // A number that the asked type cannot hold exactly counts as absent: -2 is no u64, and 1.5
    // below is not cut down to 1.
    EXPECT_EQ(qc::get_u64(*doc, "n"), std::nullopt);
    EXPECT_EQ(qc::get_u64(*doc, "u"), 7u);
    EXPECT_EQ(qc::get_u64(*doc, "f"), std::nullopt);
    EXPECT_EQ(qc::get_i64(*doc, "n"), -2);
    EXPECT_EQ(qc::get_f64(*doc, "u"), 7.0);
    // The result is an optional, so this passes only if false was really found; nullopt does not
    // compare equal to false.
    EXPECT_EQ(qc::get_bool(*doc, "b"), false);
    EXPECT_EQ(qc::get_bool(qc::Json::array(), "b"), std::nullopt);
}

TEST(Json, NestingIsBoundedWhereverItHides) {
    // Builds depth levels around a 1: nested(2) is [[1]] and nested(2, '{') is {"k":{"k":1}}.
    const auto nested = [](std::size_t depth, char open = '[') {
        const char close = open == '[' ? ']' : '}';
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) {
            text += open;
            if (open == '{') {
                text += "\"k\":";
            }
        }
        text += "1";
        return text + std::string(depth, close);
    };
    struct Case {
        std::string text;
        std::string error; // empty: parses
    };
    const std::string too_deep = "nesting is deeper than 512 levels";
    // The column is that of the 513th opener. In the snapshots case the prefix is 37 characters
    // and holds level 1, so 512 more brackets end at 37 + 512 = 549. In the two-line case six
    // characters precede the inner objects and each level takes five, giving 6 + 511 * 5 + 1 =
    // 2562.
    const Case cases[] = {
        {nested(512), ""},
        {nested(511, '{'), ""},
        {nested(513), "parse error at line 1, column 513: " + too_deep},
        {"{\"method\":\"snapshots.read\",\"ignored\":" + nested(100000) + "}",
         "parse error at line 1, column 549: " + too_deep},
        {"{\n \"a\": " + nested(600, '{') + "}", "parse error at line 2, column 2562: " + too_deep},
        // Brackets inside strings, escaped quotes included, are text.
        {"[\"" + std::string(600, '[') + "\\\"" + std::string(600, '{') + "\"]", ""},
        // Unbalanced closers cannot hide an opener.
        {std::string(600, ']') + nested(513), "parse error at line 1, column 1113: " + too_deep},
    };
    for (const auto& c : cases) {
        auto parsed = qc::parse_json(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(parsed) << parsed.error();
            // What was accepted can be written back.
            EXPECT_EQ(qc::dump_compact(*parsed).size(), c.text.size());
        } else {
            ASSERT_FALSE(parsed) << c.text.substr(0, 40);
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
}

} // namespace
