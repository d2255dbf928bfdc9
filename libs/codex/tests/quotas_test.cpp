/*
 * Checks the conversions that turn Codex rate-limit and reset-credit JSON into engine types,
 * largely through tables of input text and expected output. Windows and credits are passed through
 * the engine's own writers and compared as dumped text, so a missing field and a null or zero one
 * cannot be confused. Calls that depend on time get the fixed k_now instead of a real clock, which
 * lets neighbouring rows sit one second either side of a limit.
 */
#include <quenfold/codex/quotas.hpp>
#include <quenfold/engine/snapshot.hpp>

#include <gtest/gtest.h>

#include <cmath>

using quenfold::codex::Json;
using namespace quenfold::codex;
namespace engine = quenfold::engine;

namespace {

// The tables spell times out as literals around this value: 1800000000 already counts as past and
// 1800000001 is the first moment still ahead. Changing it means changing those rows too.
constexpr std::uint64_t k_now = 1'800'000'000;

// Converting and writing in one step lets a row check which windows survive, their order and their
// exact set of fields at once. When nothing survives the text is "[]".
std::string windows_json(const Json& rate_limits, bool live) {
    Json out = Json::array();
    for (const auto& window : convert_rate_limit_window(rate_limits, live, k_now)) {
        out.push_back(engine::write_quota_window(window));
    }
    return out.dump();
}

} // namespace

TEST(Quotas, WindowConversionTable) {
    struct Case {
        const char* rate_limits;
        bool live;
        const char* expected;
    };
    // When live is false, a window that is fully used, or whose reset is at or before k_now, is
    // dropped. remainingPercent is 100 minus usedPercent held between 0 and 100, while usedPercent
    // itself passes unclamped: 120 leaves 0.0 and -10 leaves 100.0. Even a live window needs a
    // numeric usedPercent plus a usable reset time, duration or title, so 40 alone gives nothing.
    const Case cases[] = {
        // Live: kept even when full and past its reset.
        {R"({"primary":{"usedPercent":100,"resetsAt":1000}})", true,
         R"([{"id":"primary","remainingPercent":0.0,"resetsAt":1000,"role":"primary","usedPercent":100.0}])"},
        {R"({"primary":{"usedPercent":100,"windowDurationMins":300}})", false, "[]"},
        {R"({"primary":{"usedPercent":40,"resetsAt":1800000000}})", false, "[]"},
        {R"({"primary":{"usedPercent":40,"resetsAt":1800000001}})", false,
         R"([{"id":"primary","remainingPercent":60.0,"resetsAt":1800000001,"role":"primary","usedPercent":40.0}])"},
        {R"({"primary":{"usedPercent":40,"windowDurationMins":300}})", false,
         R"([{"durationMinutes":300,"id":"primary","remainingPercent":60.0,"role":"primary","usedPercent":40.0}])"},
        {R"({"primary":{"usedPercent":40}})", true, "[]"},
        {R"({"primary":{"usedPercent":120,"displayTitle":"5h"}})", true,
         R"([{"displayTitle":"5h","id":"primary","remainingPercent":0.0,"role":"primary","usedPercent":120.0}])"},
        {R"({"primary":{"usedPercent":-10,"windowDurationMins":60}})", true,
         R"([{"durationMinutes":60,"id":"primary","remainingPercent":100.0,"role":"primary","usedPercent":-10.0}])"},
        {R"({"primary":{"usedPercent":"40","windowDurationMins":60}})", true, "[]"},
        // A fractional or negative reset time counts as absent, not as a reason to drop.
        {R"({"primary":{"usedPercent":12.5,"resetsAt":-5,"windowDurationMins":1.5,"displayTitle":"t"}})",
         false,
         R"([{"displayTitle":"t","id":"primary","remainingPercent":87.5,"role":"primary","usedPercent":12.5}])"},
        {R"({"secondary":{"usedPercent":1,"windowDurationMins":10080}})", true,
         R"([{"durationMinutes":10080,"id":"secondary","remainingPercent":99.0,"role":"secondary","usedPercent":1.0}])"},
        {R"([1])", true, "[]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windows_json(Json::parse(c.rate_limits), c.live), c.expected) << c.rate_limits;
    }
}

TEST(Quotas, DataSourceNames) {
    EXPECT_EQ(map_data_source("app_server"), engine::DataSource::app_server());
    EXPECT_EQ(map_data_source("local_auth"), engine::DataSource::local_auth());
    EXPECT_EQ(map_data_source("local_sessions"), engine::DataSource::local_sessions());
    EXPECT_EQ(map_data_source(std::nullopt), engine::DataSource::other_source("unavailable"));
    // Names outside the known three are carried through unchanged, and the match is
    // case-sensitive: "App_Server" does not become app_server. Only an absent name turns into
    // "unavailable".
    for (const char* name : {"provider_api", "client_otel", "", "App_Server"}) {
        EXPECT_EQ(map_data_source(std::string(name)), engine::DataSource::other_source(name));
    }
}

TEST(Quotas, ResetCreditConversion) {
    // Every array element yields a credit, even {} and "text", which come out with no fields. For
    // expiresAt, null means the credit never expires, -1 gives neverExpires false without a time,
    // and a missing member leaves both fields out. The numeric title 5 is ignored without losing
    // the rest of its entry.
    auto credits = convert_reset_credits(Json::parse(
        R"([{"title":"T","description":"D","resetType":"full","status":"available","expiresAt":null},
            {"title":5,"expiresAt":1900000000},
            {"expiresAt":-1},
            {},
            "text"])"));
    Json out = Json::array();
    for (const auto& credit : credits) {
        // write_credits takes a whole CreditsInfo, so each credit is wrapped alone and read back
        // as element 0.
        engine::CreditsInfo info;
        info.reset_credits = {credit};
        out.push_back(engine::write_credits(info).at("resetCredits").at(0));
    }
    EXPECT_EQ(
        out.dump(),
        R"([{"description":"D","neverExpires":true,"resetType":"full","status":"available","title":"T"},)"
        R"({"expiresAt":1900000000,"neverExpires":false},{"neverExpires":false},{},{}])");
    EXPECT_TRUE(convert_reset_credits(Json(nullptr)).empty());
}

TEST(Quotas, ResetCreditUsability) {
    struct Case {
        const char* entry;
        bool usable;
    };
    const Case cases[] = {
        {R"({"status":"  AvAilable \u00a0","expiresAt":null})", true},
        {R"({"status":"","expiresAt":1800000001})", true},
        {R"({"status":null,"expiresAt":null})", true},
        {R"({"expiresAt":1800000001})", true},
        {R"({"status":"used","expiresAt":null})", false},
        {R"({"status":1,"expiresAt":null})", false},
        {R"({"status":"available"})", false},
        {R"({"expiresAt":1800000000})", false},
        {R"({"expiresAt":1.9e9})", false},
        {R"({"expiresAt":"never"})", false},
        {R"({})", false},
        {R"("available")", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_usable_reset_credit(Json::parse(c.entry), k_now), c.usable) << c.entry;
    }
    // The extra member n identifies entries after filtering: the used one in the middle goes, and
    // the others keep their order and their additional members, so n 2 moves from index 2 to index
    // 1.
    auto kept = filter_usable_reset_credits(
        Json::parse(
            R"([{"expiresAt":null,"n":1},{"status":"used","expiresAt":null},{"expiresAt":null,"n":2}])"),
        k_now);
    // This has to be an ASSERT, because kept[1] below would read past the end of a shorter list.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].at("n"), 2);
}

TEST(Quotas, ChooseCodexRateLimits) {
    struct Case {
        const char* name;
        const char* rl;
        const char* expected;
    };
    // The rows follow the order of preference. The inner object wins if its limitId is codex in
    // any case, or if it has no limitId but has a window key, whatever that key holds. Next comes
    // the map's "codex" member, then the first member whose limitId names codex, and finally the
    // inner object again. Ids are compared whole, so "codex-2" does not match.
    const Case cases[] = {
        {"inner names codex in any case",
         R"({"rateLimits":{"limitId":"CoDeX","primary":{}},"rateLimitsByLimitId":{"codex":{"n":1}}})",
         R"({"limitId":"CoDeX","primary":{}})"},
        {"inner without id but with a window",
         R"({"rateLimits":{"secondary":1},"rateLimitsByLimitId":{"codex":{"n":1}}})",
         R"({"secondary":1})"},
        {"another id: the map's codex member",
         R"({"rateLimits":{"limitId":"codex-2"},"rateLimitsByLimitId":{"codex":{"n":1}}})",
         R"({"n":1})"},
        {"the codex member whatever its kind",
         R"({"rateLimits":{"limitId":"x"},"rateLimitsByLimitId":{"codex":7}})", "7"},
        {"first member naming codex",
         R"({"rateLimits":{"limitId":"x"},"rateLimitsByLimitId":{"a":{"limitId":"other"},"b":{"limitId":"Codex"},"c":{"limitId":"codex"}}})",
         R"({"limitId":"Codex"})"},
        {"nothing names codex: inner",
         R"({"rateLimits":{"limitId":"x"},"rateLimitsByLimitId":{"a":{"limitId":"y"}}})",
         R"({"limitId":"x"})"},
        {"session-history shape", R"({"limitId":"codex","primary":{"usedPercent":1}})",
         R"({"limitId":"codex","primary":{"usedPercent":1}})"},
        {"null", "null", "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_codex_rate_limits(Json::parse(c.rl)).dump(), c.expected) << c.name;
    }
}

TEST(Quotas, CreditBalanceText) {
    struct Case {
        // Held as Json and not as text so that rows can mix types: the number 3 is accepted as
        // 3.0, while true is refused.
        Json value;
        std::optional<double> expected;
    };
    // The whole text has to be a number, so surrounding blanks and the unfinished exponent in "1e"
    // are refused. Digits are needed on at least one side of the point: "5." and "+.5" pass, "."
    // does not. A value too large for a double, such as "1e400", becomes infinity and is not an
    // error.
    const Case cases[] = {
        {"12.50", 12.5},
        {" 12.50", std::nullopt},
        {"12.50 ", std::nullopt},
        {3, 3.0},
        {"-1e3", -1000.0},
        {"+.5", 0.5},
        {"5.", 5.0},
        {"1e", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {true, std::nullopt},
        {"1e400", INFINITY},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_credit_balance(c.value), c.expected) << c.value.dump();
    }
    // The words for infinity and NaN are accepted as well. NaN never equals itself, so the
    // EXPECT_EQ in the table could not check it.
    EXPECT_TRUE(std::isinf(*parse_credit_balance("-Infinity")));
    EXPECT_TRUE(std::isnan(*parse_credit_balance("NaN")));
}
