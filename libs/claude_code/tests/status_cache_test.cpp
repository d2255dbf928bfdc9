/*
 * Checks how a status document becomes a ClaudeStatusCache and how that record is stored on disk.
 * The builder tests pass JSON, a fixed time and an optional previous record to
 * build_claude_status_cache; the previous record feeds the counters and the API flag, but not the
 * rate limit windows. The file tests work in a Sandbox and compare exact text, exact errors and
 * the path chosen from the environment.
 */
#include <gtest/gtest.h>

#include <limits>

#include <quenfold/claude_code/status_cache.hpp>

#include "sandbox.hpp"

namespace quenfold::claude_code::test {
namespace {

constexpr std::uint64_t k_now = 1'800'000'000;

// Takes Json so that cases can pass wrong types. The literal decides the stored kind: 5u becomes
// an unsigned integer, -1 a signed one and 100.0 a float, and the strict reader tells them apart.
Json window(Json used, Json resets) {
    return Json{{"used_percentage", std::move(used)}, {"resets_at", std::move(resets)}};
}

TEST(StatusCache, FirstCaptureRecordsTheWindows) {
    Json document = {{"rate_limits", {{"five_hour", window(42.7, 1800003600u)}}},
                     {"version", "  2.0.14\n"}};
    auto cache = build_claude_status_cache(document, k_now, std::nullopt);
    ClaudeStatusCache expected;
    expected.captured_at = k_now;
    // With no previous record, the first capture time is the current one and the count starts at
    // 1.
    expected.first_captured_at = k_now;
    expected.capture_count = 1;
    // The flag is expected although the document has neither cost nor context_window, so those two
    // are not the only evidence of a response.
    expected.saw_api_response = true;
    expected.claude_version = "2.0.14";
    expected.rate_limits.five_hour = ClaudeRateLimitWindow{42.7, 1800003600u};
    EXPECT_EQ(cache, expected);
}

TEST(StatusCache, WindowsAreReadStrictly) {
    struct Case {
        Json window;
        std::optional<ClaudeRateLimitWindow> expected;
    };
    // Percentages are clamped to 0 to 100, so 130 gives 100 and -5 gives 0. The reset time is not
    // repaired: a float or a negative number rejects the whole window, even though 100.0 has an
    // integral value. A string percentage, a missing field or an array in place of the object
    // gives nullopt as well.
    const Case cases[] = {
        {window(130, 5u), ClaudeRateLimitWindow{100, 5}},
        {window(-5, 5u), ClaudeRateLimitWindow{0, 5}},
        {window(12.5, 0u), ClaudeRateLimitWindow{12.5, 0}},
        {window(10, 100.0), std::nullopt},
        {window(10, -1), std::nullopt},
        {window("10", 5u), std::nullopt},
        {Json{{"used_percentage", 10}}, std::nullopt},
        {Json{{"resets_at", 5u}}, std::nullopt},
        {Json::array({10, 5}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window.dump());
        Json document = {{"rate_limits", {{"seven_day", c.window}}}};
        EXPECT_EQ(read_claude_rate_limit_window(document, "seven_day"), c.expected);
        // The document holds just seven_day, so this checks that one window is not returned under
        // the other's name.
        EXPECT_EQ(read_claude_rate_limit_window(document, "five_hour"), std::nullopt);
    }
}

TEST(StatusCache, ApiActivityIsRecognised) {
    struct Case {
        Json document;
        bool saw;
    };
    // Zero cost and zero duration are no evidence. The duration must be an integer, so 1500.5
    // fails where 1500 passes, and an empty current_usage object counts where null does not. A
    // document that is an array or a number gives false instead of an error.
    const Case cases[] = {
        {Json::parse(R"({"cost": {"total_api_duration_ms": 0, "total_cost_usd": 0}})"), false},
        {Json::parse(R"({"cost": {"total_cost_usd": 0.01}})"), true},
        {Json::parse(R"({"cost": {"total_api_duration_ms": 1500.5}})"), false},
        {Json::parse(R"({"cost": {"total_api_duration_ms": 1500}})"), true},
        {Json::parse(R"({"context_window": {"current_usage": {}}})"), true},
        {Json::parse(R"({"context_window": {"current_usage": null}})"), false},
        {Json::parse(R"([1, 2])"), false},
        {Json::parse("7"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document.dump());
        EXPECT_EQ(build_claude_status_cache(c.document, k_now, std::nullopt).saw_api_response,
                  c.saw);
    }
    // The flag is sticky: once a previous record has it, a document without evidence keeps it.
    ClaudeStatusCache previous;
    previous.saw_api_response = true;
    auto carried = build_claude_status_cache(Json::array(), k_now, previous);
    EXPECT_TRUE(carried.saw_api_response);
    EXPECT_FALSE(carried.claude_version);
    EXPECT_FALSE(carried.rate_limits.any());
}

TEST(StatusCache, VersionIsTrimmed) {
    struct Case {
        Json version;
        std::optional<std::string> expected;
    };
    // Trimming covers Unicode white space too: the bytes around v1 are the UTF-8 forms of U+2003
    // and U+00A0. A blank version or a number gives nullopt, not an empty string.
    const Case cases[] = {{"  2.0.14\n", "2.0.14"},
                          {"\xE2\x80\x83v1\xC2\xA0", "v1"},
                          {"   ", std::nullopt},
                          {3, std::nullopt}};
    for (const auto& c : cases) {
        EXPECT_EQ(build_claude_status_cache(Json{{"version", c.version}}, k_now, std::nullopt)
                      .claude_version,
                  c.expected);
    }
}

TEST(StatusCache, CountersCarryOver) {
    struct Case {
        std::uint64_t first, captured, count;
        std::uint64_t new_first, new_count;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // A previous count of 0 is treated as one earlier capture, so 0 and 1 both lead to 2. A first
    // time of 0 means unknown and is replaced by the previous capture time, here 1000. At the
    // maximum the count stays put instead of wrapping to 0.
    const Case cases[] = {
        {500, 1000, 0, 500, 2},
        {500, 1000, 1, 500, 2},
        {0, 1000, 7, 1000, 8},
        {1, 1000, max, 1, max},
    };
    for (const auto& c : cases) {
        ClaudeStatusCache previous;
        previous.first_captured_at = c.first;
        previous.captured_at = c.captured;
        previous.capture_count = c.count;
        previous.rate_limits.five_hour = ClaudeRateLimitWindow{1, 1};
        auto next = build_claude_status_cache(Json::object(), k_now, previous);
        EXPECT_EQ(next.first_captured_at, c.new_first);
        EXPECT_EQ(next.capture_count, c.new_count);
        EXPECT_EQ(next.captured_at, k_now);
        // Windows are never carried over.
        EXPECT_FALSE(next.rate_limits.any());
    }
}

TEST(StatusCache, FileRoundTripsWithSortedKeys) {
    Sandbox box;
    ClaudeStatusCache cache;
    cache.captured_at = 20;
    cache.first_captured_at = 10;
    cache.capture_count = 3;
    cache.rate_limits.seven_day = ClaudeRateLimitWindow{40, 99};
    auto path = box.config / "quenfold-status.json";
    ASSERT_TRUE(write_json_atomically(path, write_claude_status_cache(cache)));
    // The text is compared exactly: two-space indentation, unset values written as null, 40
    // written as 40.0, and no newline at the end.
    EXPECT_EQ(testing::read_file(path), R"({
  "captureCount": 3,
  "capturedAt": 20,
  "claudeVersion": null,
  "firstCapturedAt": 10,
  "rateLimits": {
    "five_hour": null,
    "seven_day": {
      "resets_at": 99,
      "used_percentage": 40.0
    }
  },
  "sawApiResponse": false,
  "schemaVersion": 1
})");
    // Reading has to turn the nulls back into unset fields for the records to compare equal.
    auto read = read_claude_status_cache(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, cache);
}

TEST(StatusCache, ReaderDefaultsAndErrors) {
    Sandbox box;
    struct Case {
        std::string text;
        std::optional<std::string> error; // nullopt: reads
    };
    // Besides an object, the reader takes an array with the fields in order, so [1, 5] means
    // schema 1 captured at 5. Just those two fields are required. A missing rateLimits falls back
    // to its default, but an explicit null is an error.
    const Case cases[] = {
        {R"({"schemaVersion": 1, "capturedAt": 5})", std::nullopt},
        {R"([1, 5])", std::nullopt},
        {R"({"schemaVersion": 1})",
         "provider returned invalid data: Invalid Claude quota cache: missing field `capturedAt`"},
        {R"({"schemaVersion": 2, "capturedAt": 5})",
         "provider returned invalid data: Unsupported Claude quota cache schema 2"},
        {R"({"schemaVersion": 1, "capturedAt": 5, "rateLimits": null})",
         "provider returned invalid data: Invalid Claude quota cache: invalid type: null, "
         "expected struct ClaudeRateLimits"},
        {R"({"schemaVersion": 1, "capturedAt": 5, "rateLimits": {"five_hour": 3}})",
         "provider returned invalid data: Invalid Claude quota cache: invalid type: integer `3`, "
         "expected struct ClaudeRateLimitWindow"},
        {R"({"schemaVersion": 1, "capturedAt": -5})",
         "provider returned invalid data: Invalid Claude quota cache: invalid value: integer "
         "`-5`, expected u64"},
        {"7", "provider returned invalid data: Invalid Claude quota cache: invalid type: integer "
              "`7`, expected struct ClaudeStatusCache"},
    };
    auto path = box.config / "quenfold-status.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        box.write(path, c.text);
        auto read = read_claude_status_cache(path);
        if (!c.error) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(read->captured_at, 5u);
            EXPECT_EQ(read->capture_count, 0u);
            EXPECT_EQ(read->first_captured_at, 0u);
            EXPECT_FALSE(read->claude_version);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(engine::display_provider_error(read.error()), *c.error);
        }
    }
    // 524289 bytes is one more than 512 KiB. Blanks alone are not valid JSON either, so the
    // expected message shows that the size is checked before the content is parsed.
    box.write(path, std::string(524289, ' '));
    auto too_large = read_claude_status_cache(path);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().message, path.native() + " is too large");
}

TEST(StatusCache, PathFollowsTheOverrideOnlyWhenAbsolute) {
    Sandbox box;
    EXPECT_EQ(claude_status_cache_path(box.ctx), box.config / "quenfold-status.json");
    box.ctx.env.set("QUENFOLD_CLAUDE_STATUS_CACHE", "/tmp/elsewhere.json");
    EXPECT_EQ(claude_status_cache_path(box.ctx), fs::path("/tmp/elsewhere.json"));
    // A relative override is ignored, not resolved against the working directory.
    box.ctx.env.set("QUENFOLD_CLAUDE_STATUS_CACHE", "relative.json");
    EXPECT_EQ(claude_status_cache_path(box.ctx), box.config / "quenfold-status.json");

    // This context gets no HOME from a Sandbox. Without a configuration directory there is no
    // cache path, and even an absolute override does not supply one.
    ClaudeContext nowhere;
    nowhere.env.set("QUENFOLD_CLAUDE_STATUS_CACHE", "/tmp/elsewhere.json");
    EXPECT_EQ(claude_status_cache_path(nowhere), std::nullopt);
}

} // namespace
} // namespace quenfold::claude_code::test
