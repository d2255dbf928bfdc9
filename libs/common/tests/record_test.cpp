/*
 * Checks the mapping between C++ structs and JSON that is driven by schemas. The fixtures give
 * each struct a record_schema overload and the enum a record_enum table; readers and writers are
 * then called with just the type. Reading starts either from a parsed Json value or directly from
 * text, where errors also carry a position and repeated fields can be noticed. Writing gives a
 * Json with sorted keys or an ordered_json in schema order. Error strings are compared whole, so
 * their wording is part of what is tested.
 */
#include <quenfold/common/record.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qc = quenfold::common;

namespace fixtures {

struct InitializeParams {
    // Required by the schema, so this initial value does not survive a successful read, unlike the
    // two defaults below.
    std::uint32_t protocol_version = 0;
    std::string client_name = "unnamed";
    std::string client_version;
};

// The parameter is only a tag that selects the overload. Argument-dependent lookup on
// std::type_identity<T> also searches the namespace of T, so the function belongs beside its
// struct.
inline auto record_schema(std::type_identity<InitializeParams>) {
    using R = InitializeParams;
    // The order here is also the order of the array form: [1, "tray"] fills protocolVersion, then
    // clientName. With field the member must be given; with field_or_default a missing one keeps
    // the value from the struct's initializer.
    return qc::record_schema<R>("InitializeParams",
                                qc::field("protocolVersion", &R::protocol_version),
                                qc::field_or_default("clientName", &R::client_name),
                                qc::field_or_default("clientVersion", &R::client_version));
}

enum class Mode { Fast, Slow, Off };

// One table serves both directions. Its order is the order in which an unknown variant error lists
// the names, and a value that is not in it is written as null.
inline auto record_enum(std::type_identity<Mode>) {
    return qc::enum_variants<Mode>(
        "Mode", {{"fast", Mode::Fast}, {"slow", Mode::Slow}, {"off", Mode::Off}});
}

struct Window {
    double used_percent = 0;
    std::optional<std::int64_t> resets_at;
    // The round-trip tests rely on this comparison. A NaN percentage would not equal itself, so
    // they use finite numbers.
    friend bool operator==(const Window&, const Window&) = default;
};

inline auto record_schema(std::type_identity<Window>) {
    using R = Window;
    // resetsAt has no default, yet an object may omit it because an absent optional reads as
    // nullopt. In the array form it must still be present, so [1] is refused.
    return qc::record_schema<R>("Window", qc::field("usedPercent", &R::used_percent),
                                qc::field("resetsAt", &R::resets_at));
}

// Gathers the member kinds the reader handles: narrow and wide integers, a list, a map of records,
// an optional record, an enum and raw JSON.
struct Everything {
    bool flag = false;
    std::uint8_t small = 0;
    std::int64_t big = 0;
    std::vector<std::string> names;
    std::map<std::string, Window> windows;
    std::optional<Window> primary;
    // Differs from the first enumerator, so a default taken from here can be told from a zeroed
    // value.
    Mode mode = Mode::Off;
    qc::Json extra;
    friend bool operator==(const Everything&, const Everything&) = default;
};

inline auto record_schema(std::type_identity<Everything>) {
    using R = Everything;
    return qc::record_schema<R>(
        "Everything", qc::field_or_default("flag", &R::flag),
        qc::field_or_default("small", &R::small), qc::field_or_default("big", &R::big),
        qc::field_or_default("names", &R::names), qc::field_or_default("windows", &R::windows),
        qc::field("primary", &R::primary), qc::field_or_default("mode", &R::mode),
        qc::field_or_default("extra", &R::extra));
}

// Written with each way of leaving a member out; declared out of byte order.
struct Report {
    std::string name;
    std::optional<std::string> note;      // null when absent
    std::optional<std::uint64_t> seen_at; // left out when absent
    std::vector<std::string> tags;        // left out when empty
    std::map<std::string, std::int32_t> counts;
    Mode mode = Mode::Fast;
    std::optional<Window> window;
    qc::Json extra;
    friend bool operator==(const Report&, const Report&) = default;
};

inline auto record_schema(std::type_identity<Report>) {
    using R = Report;
    // A member that can be left out must read back as what it was: seenAt as nullopt because it is
    // optional, tags and counts as empty because they have defaults. Skipping a member that has
    // neither would make the written record unreadable.
    return qc::record_schema<R>("Report", qc::field("name", &R::name), qc::field("note", &R::note),
                                qc::field("seenAt", &R::seen_at).skip_if_none(),
                                qc::field_or_default("tags", &R::tags).skip_if_empty(),
                                qc::field_or_default("counts", &R::counts).skip_if_empty(),
                                qc::field_or_default("mode", &R::mode),
                                qc::field("window", &R::window),
                                qc::field_or_default("extra", &R::extra));
}

} // namespace fixtures

using fixtures::Everything;
using fixtures::InitializeParams;
using fixtures::Mode;
using fixtures::Report;
using fixtures::Window;

namespace {

struct ErrorCase {
    const char* input;
    const char* message;
};

TEST(RecordReader, ObjectAndArrayFormsRead) {
    // The unknown key "other" is ignored together with its nested value.
    auto object = qc::read_record<InitializeParams>(
        qc::Json::parse(R"({"protocolVersion": 3, "clientVersion": "1.2", "other": [1, {}]})"));
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(object->protocol_version, 3u);
    EXPECT_EQ(object->client_name, "unnamed"); // the struct's own default
    EXPECT_EQ(object->client_version, "1.2");

    // The array stops after two elements, which is allowed because the third member has a default.
    auto array = qc::read_record<InitializeParams>(qc::Json::parse(R"([1, "tray"])"));
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->protocol_version, 1u);
    EXPECT_EQ(array->client_name, "tray");
    EXPECT_EQ(array->client_version, "");
}

TEST(RecordReader, ValueErrorTexts) {
    // A wrong kind is an "invalid type", while an integer out of range is an "invalid value": -1
    // and 5000000000 are integers a u32 cannot hold, but 40.0 stays a floating point number even
    // though it is whole. An explicit null is not the same as a missing key, so clientName does
    // not fall back to its default.
    const ErrorCase cases[] = {
        {R"({})", "missing field `protocolVersion`"},
        {R"(null)", "invalid type: null, expected struct InitializeParams"},
        {R"("x")", R"(invalid type: string "x", expected struct InitializeParams)"},
        {R"(true)", "invalid type: boolean `true`, expected struct InitializeParams"},
        {R"([])", "invalid length 0, expected struct InitializeParams with 3 elements"},
        {R"([1, "a", "b", "c"])", "invalid length 4, expected fewer elements in array"},
        {R"({"protocolVersion": 1, "clientName": 5})",
         "invalid type: integer `5`, expected a string"},
        {R"({"protocolVersion": 1, "clientName": null})", "invalid type: null, expected a string"},
        {R"({"protocolVersion": null})", "invalid type: null, expected u32"},
        {R"({"protocolVersion": -1})", "invalid value: integer `-1`, expected u32"},
        {R"({"protocolVersion": 5000000000})", "invalid value: integer `5000000000`, expected u32"},
        {R"({"protocolVersion": 1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"protocolVersion": 40.0})", "invalid type: floating point `40.0`, expected u32"},
        {R"({"protocolVersion": 1e300})", "invalid type: floating point `1e300`, expected u32"},
        {R"({"protocolVersion": "1"})", R"(invalid type: string "1", expected u32)"},
        {R"({"protocolVersion": [1]})", "invalid type: sequence, expected u32"},
        {R"({"protocolVersion": {}})", "invalid type: map, expected u32"},
        {R"(["1"])", R"(invalid type: string "1", expected u32)"},
        // Members are visited in key order, so the first bad key in byte order wins.
        {R"({"protocolVersion": "x", "clientName": 1})",
         "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        auto result = qc::read_record<InitializeParams>(qc::Json::parse(c.input));
        ASSERT_FALSE(result) << c.input;
        EXPECT_EQ(result.error(), c.message) << c.input;
    }
}

TEST(RecordReader, FieldTypeErrorTexts) {
    // The limits are tested one step past the end: 256 for a u8, and 9223372036854775808, which is
    // the largest i64 plus one. Errors inside a list, a map or a nested record come through
    // without the path that led to them.
    const ErrorCase cases[] = {
        {R"({"primary": null, "flag": "x"})", R"(invalid type: string "x", expected a boolean)"},
        {R"({"primary": null, "small": 256})", "invalid value: integer `256`, expected u8"},
        {R"({"primary": null, "big": 1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"primary": null, "big": 9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"primary": null, "names": "a"})", R"(invalid type: string "a", expected a sequence)"},
        {R"({"primary": null, "names": ["a", 2]})", "invalid type: integer `2`, expected a string"},
        {R"({"primary": null, "windows": []})", "invalid type: sequence, expected a map"},
        {R"({"primary": null, "windows": {"w": 1}})",
         "invalid type: integer `1`, expected struct Window"},
        {R"({"primary": {}})", "missing field `usedPercent`"},
        {R"({"primary": {"usedPercent": true}})", "invalid type: boolean `true`, expected f64"},
        {R"({"primary": [1]})", "invalid length 1, expected struct Window with 2 elements"},
        {R"({"primary": null, "mode": "medium"})",
         "unknown variant `medium`, expected one of `fast`, `slow`, `off`"},
        {R"({"primary": null, "mode": 1})", "invalid type: integer `1`, expected string or map"},
    };
    for (const auto& c : cases) {
        auto result = qc::read_record<Everything>(qc::Json::parse(c.input));
        ASSERT_FALSE(result) << c.input;
        EXPECT_EQ(result.error(), c.message) << c.input;
    }
    auto escaped = qc::read_value<std::uint32_t>(qc::Json("a\"\\\n\t\x01\x7f"));
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error(), R"(invalid type: string "a\"\\\n\t\u{1}\u{7f}", expected u32)");
}

TEST(RecordReader, OptionalNestedAndPassThroughValues) {
    // Windows are given in both forms within one map: "five" as an object and "week" as an array.
    // The integers sit at the very edge of their types, and the whole number 40 is accepted for a
    // double although 40.0 is refused for an integer.
    auto result = qc::read_record<Everything>(qc::Json::parse(R"({
        "flag": true, "small": 255, "big": -9223372036854775808, "names": ["a", "b"],
        "windows": {"five": {"usedPercent": 40, "resetsAt": null}, "week": [12.5, 1700000000]},
        "primary": {"usedPercent": 1.25}, "mode": "slow", "extra": {"k": [1, null]}})"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->flag);
    EXPECT_EQ(result->small, 255);
    EXPECT_EQ(result->big, INT64_MIN);
    EXPECT_EQ(result->names, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(result->windows.size(), 2u);
    EXPECT_EQ(result->windows.at("five").used_percent, 40.0);
    EXPECT_EQ(result->windows.at("five").resets_at, std::nullopt);
    EXPECT_EQ(result->windows.at("week").resets_at, 1700000000);
    ASSERT_TRUE(result->primary);
    EXPECT_EQ(result->primary->used_percent, 1.25);
    EXPECT_EQ(result->primary->resets_at, std::nullopt); // optional member absent
    EXPECT_EQ(result->mode, fixtures::Mode::Slow);
    // A Json member takes its value as it stands, with the null inside the list kept.
    EXPECT_EQ(result->extra, qc::Json::parse(R"({"k": [1, null]})"));

    // An absent optional member is nullopt even without a default.
    auto absent = qc::read_record<Everything>(qc::Json::parse(R"({"flag": true})"));
    // primary is missing from the input here, whereas most of the error cases above give it as
    // null; both are accepted.
    ASSERT_TRUE(absent) << absent.error();
    EXPECT_FALSE(absent->primary);

    // In the array form an optional member without a default may not be left out.
    auto short_array = qc::read_record<fixtures::Window>(qc::Json::parse("[1]"));
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error(), "invalid length 1, expected struct Window with 2 elements");
}

TEST(RecordReader, TextErrorsCarryPositionAndRefuseDuplicates) {
    // A wrong scalar is reported at its last character and a wrong list one column before its
    // bracket. A repeated field is reported at the closing quote of the second key, here column
    // 40, before its value is read. The missing field is noticed at the closing brace, column 19.
    // A fourth array element is "trailing characters" here, while the parsed form reports a
    // length. Broken syntax inside a list of the wrong type wins over the type error, as with "[1,
    // 2".
    const ErrorCase cases[] = {
        {R"({"protocolVersion": 1, "protocolVersion": 2})",
         "duplicate field `protocolVersion` at line 1 column 40"},
        {"{\"protocolVersion\": 1,\n \"clientName\": 5}",
         "invalid type: integer `5`, expected a string at line 2 column 16"},
        {R"({"clientName": "a"})", "missing field `protocolVersion` at line 1 column 19"},
        {R"(null)", "invalid type: null, expected struct InitializeParams at line 1 column 4"},
        {R"([])",
         "invalid length 0, expected struct InitializeParams with 3 elements at line 1 column 2"},
        {R"([1, "a", "b", "c"])", "trailing characters at line 1 column 15"},
        {R"({"protocolVersion": [1]})", "invalid type: sequence, expected u32 at line 1 column 20"},
        {R"({"protocolVersion": 1} x)", "trailing characters at line 1 column 24"},
        {R"({"protocolVersion": 1,})", "trailing comma at line 1 column 23"},
        {R"({"protocolVersion" 1})", "expected `:` at line 1 column 20"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"protocolVersion": 01})", "invalid number at line 1 column 22"},
        {R"({"protocolVersion": 1)", "EOF while parsing an object at line 1 column 21"},
        {R"({"protocolVersion")", "EOF while parsing an object at line 1 column 18"},
        {R"({"protocolVersion":)", "EOF while parsing a value at line 1 column 19"},
        {R"({"protocolVersion": 1 "clientName": "a"})", "expected `,` or `}` at line 1 column 23"},
        {R"({1: 2})", "key must be a string at line 1 column 2"},
        {R"({"protocolVersion": [1, 2)", "EOF while parsing a list at line 1 column 25"},
        {R"({"protocolVersion": [1 2]})", "expected `,` or `]` at line 1 column 24"},
        {R"({"protocolVersion": [1,]})", "trailing comma at line 1 column 24"},
        {R"({"protocolVersion": [)", "EOF while parsing a list at line 1 column 21"},
        // Unknown keys may repeat.
        {R"({"x": 1, "x": 2, "protocolVersion": true})",
         "invalid type: boolean `true`, expected u32 at line 1 column 40"},
    };
    for (const auto& c : cases) {
        auto result = qc::read_record_text<InitializeParams>(c.input);
        ASSERT_FALSE(result) << c.input;
        EXPECT_EQ(result.error(), c.message) << c.input;
    }
    auto ok = qc::read_record_text<InitializeParams>(
        " {\"clientName\": \"\\u00e9\\ud83d\\ude00\", \"protocolVersion\": 7}\n");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->protocol_version, 7u);
    EXPECT_EQ(ok->client_name, "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(RecordWriter, ReadingWhatWasWrittenGivesTheRecordBack) {
    // The second report has seen_at set to 0, which must be written because skipping depends on
    // presence and not on the value. The third holds the largest u64, which would change if it
    // passed through a double or a signed integer.
    const Report reports[] = {
        {},
        {"tray",
         "note",
         0,
         {"a", "b"},
         {{"x", -1}, {"y", 2}},
         Mode::Off,
         Window{12.5, -3},
         qc::Json::parse(R"({"k": [1, null, "s"]})")},
        {"", std::nullopt, UINT64_MAX, {}, {}, Mode::Slow, Window{0, std::nullopt}, "text"},
    };
    for (const auto& report : reports) {
        SCOPED_TRACE(qc::write_record(report).dump());
        // The first way back goes through a Json value with sorted keys. The second goes through
        // indented text in schema order, so both readers are covered, and neither may depend on
        // the order of members.
        const auto sorted = qc::read_record<Report>(qc::write_record(report));
        ASSERT_TRUE(sorted) << sorted.error();
        EXPECT_EQ(*sorted, report);
        const auto ordered =
            qc::read_record_text<Report>(qc::write_record<nlohmann::ordered_json>(report).dump(2));
        ASSERT_TRUE(ordered) << ordered.error();
        EXPECT_EQ(*ordered, report);
    }

    Everything everything;
    everything.flag = true;
    everything.small = 255;
    everything.big = INT64_MIN;
    everything.names = {"a"};
    // The empty Window is written with a null resetsAt, which has to come back as nullopt.
    everything.windows = {{"five", Window{40, 1700000000}}, {"week", Window{}}};
    everything.primary = Window{1.25, std::nullopt};
    everything.mode = Mode::Slow;
    everything.extra = qc::Json::parse(R"([{"deep": {"er": true}}])");
    // The default record is included too, so empty containers and an absent primary make the same
    // trip.
    for (const auto& record : {everything, Everything{}}) {
        const auto back = qc::read_record<Everything>(qc::write_record(record));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, record);
    }
}

TEST(RecordWriter, WritesExactText) {
    struct Case {
        Report report;
        const char* json;
    };
    // The first case shows what an all-default report leaves out: seenAt, tags and counts. In the
    // second, the percentage set from 40 is written as 40.0 because the member is a double, and
    // counts is sorted although b was given first.
    const Case cases[] = {
        // Without skip_if_none an absent optional is null; empty lists are left out.
        {{}, R"({"extra":null,"mode":"fast","name":"","note":null,"window":null})"},
        {{"r", "n", 7, {"t"}, {{"b", 2}, {"a", -1}}, Mode::Off, Window{40, 99}, qc::Json::object()},
         R"({"counts":{"a":-1,"b":2},"extra":{},"mode":"off","name":"r","note":"n",)"
         R"("seenAt":7,"tags":["t"],"window":{"resetsAt":99,"usedPercent":40.0}})"},
        // JSON has no NaN or infinity: written as null.
        {{"", std::nullopt, std::nullopt, {}, {}, Mode::Slow, Window{NAN, std::nullopt}, 1.5},
         R"({"extra":1.5,"mode":"slow","name":"","note":null,"window":{"resetsAt":null,)"
         R"("usedPercent":null}})"},
        {{"", std::nullopt, std::nullopt, {}, {}, Mode::Fast, Window{-INFINITY, 0}, nullptr},
         R"({"extra":null,"mode":"fast","name":"","note":null,"window":{"resetsAt":0,)"
         R"("usedPercent":null}})"},
        // A value the enum's table does not list has no name.
        {{"", std::nullopt, std::nullopt, {}, {}, static_cast<Mode>(9), std::nullopt, nullptr},
         R"({"extra":null,"mode":null,"name":"","note":null,"window":null})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qc::write_record(c.report).dump(), c.json);
    }
    // Kinds stay as the reader tells them apart: unsigned, negative, float, and null for NaN.
    const auto written = qc::write_record(cases[2].report);
    EXPECT_TRUE(written.at("window").at("usedPercent").is_null());
    EXPECT_TRUE(qc::write_value(std::uint64_t{5}).is_number_unsigned());
    // A signed 5 stays signed when written, although the value is positive; the C++ type decides
    // the kind, not the sign.
    EXPECT_TRUE(qc::write_value(std::int32_t{5}).is_number_integer());
    EXPECT_FALSE(qc::write_value(std::int32_t{5}).is_number_unsigned());
    EXPECT_TRUE(qc::write_value(std::optional<Mode>()).is_null());

    // ordered_json keeps the schema's order, nested records and Json members included.
    const Report nested{"r",
                        std::nullopt,
                        1,
                        {},
                        {{"z", 1}, {"a", 2}},
                        Mode::Fast,
                        Window{1, 2},
                        qc::Json::parse(R"({"b": 1, "a": 2})")};
    // Schema order puts usedPercent before resetsAt. The keys of counts and extra are still
    // sorted, because std::map and the parsed Json had already ordered them before writing. The
    // empty tags list is left out here as well.
    EXPECT_EQ(qc::write_record<nlohmann::ordered_json>(nested).dump(),
              R"({"name":"r","note":null,"seenAt":1,"counts":{"a":2,"z":1},"mode":"fast",)"
              R"("window":{"usedPercent":1.0,"resetsAt":2},"extra":{"a":2,"b":1}})");
}

} // namespace
