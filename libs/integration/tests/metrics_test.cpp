/*
 * Checks how usage data becomes metric batches, and how ids become display labels. Two tests
 * compare a whole dump with a golden file; EdgeCases runs a table of small changes to a fresh
 * snapshot or payload and looks for lines that must or must not appear. These tests pass usage
 * JSON, a stored record with the Agent selection and a fixed time to build_metric_batches(), then
 * read the result as text through dump_batches(). Time is passed in, so ages do not depend on the
 * clock.
 */
#include <quenfold/integration/metrics.hpp>

#include "metrics_dump.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace qi = quenfold::integration;
using nlohmann::json;

namespace {

// 2027-01-15 08:00 UTC, the day of the bucket in codex_snapshot(). Ages in the tests are mostly
// written as offsets from it, so they do not drift.
constexpr std::uint64_t k_now = 1'800'000'000;
const std::filesystem::path k_fixtures = std::filesystem::path(QF_INTEGRATION_FIXTURES) / "metrics";

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A missing file gives an empty string, so a lost golden file shows up as a mismatch.
    out << in.rdbuf();
    return out.str();
}

json read_json(const std::string& name) {
    return json::parse(read_text(k_fixtures / name));
}

// No ids leaves the selection uninitialised, which keeps every snapshot; an empty list marks it as
// made but empty, which is an error. The two must not be merged.
qi::StoredIntegration record(std::optional<std::vector<std::string>> ids = std::nullopt) {
    qi::StoredIntegration r;
    r.endpoint = "https://collector.example.test";
    r.user_id = "u-42";
    r.user_name = "Dana";
    if (ids) {
        r.basic_provider_selection_initialized = true;
        r.basic_provider_ids = *ids;
    }
    return r;
}

// A Codex snapshot whose every section is fresh at k_now.
json codex_snapshot() {
    // Shared by the account and quota sections. The token section has its own provenance, from
    // profile_api and without a quality, and the expected daily token lines carry no data_quality.
    const json provenance = {{"source", "app_server"},
                             {"scope", "account"},
                             {"quality", "authoritative"},
                             {"observedAt", k_now - 10}};
    // A brace list of pairs that start with a string becomes a JSON object, so lists that must
    // stay arrays are spelled json::array().
    return {{"providerId", "codex"},
            {"instanceId", "default"},
            {"displayName", "Codex"},
            {"collectedAt", k_now - 10},
            {"account",
             {{"value",
               {{"accountId", "a"},
                {"userId", "u"},
                {"accountType", "chatgpt"},
                {"planType", "plus"},
                {"planSource", "usage_api"},
                {"planStatus", "current"},
                {"planObservedAt", k_now - 10}}},
              {"provenance", provenance}}},
            {"quotas",
             {{"value",
               json::array({{{"role", "primary"}, {"usedPercent", 40}, {"durationMinutes", 300}}})},
              {"provenance", provenance}}},
            {"tokenUsage",
             {{"value",
               {{"daily", json::array({{{"startDate", "2027-01-15"}, {"tokens", 5}}})},
                {"lifetime", 9}}},
              {"provenance",
               {{"source", "profile_api"}, {"scope", "account"}, {"observedAt", k_now - 10}}}}},
            {"tokenUsageStatus", {{"available", true}, {"lastSuccessAt", k_now - 20}}}};
}

json reply(std::vector<json> snapshots) {
    return {{"snapshots", snapshots}};
}

// Works on a copy, so the caller's base stays as it was, and calls can be nested to change several
// places. The value replaces all that was at the pointer: setting /quotas/value/0 to an object
// without usedPercent removes that field as well. A numeric step such as 0 is an index into an
// array.
json with(json base, const std::string& pointer, json value) {
    base[json::json_pointer(pointer)] = std::move(value);
    return base;
}

void expect_golden(const std::string& name, const std::string& actual) {
    const auto path = k_fixtures / name;
    // Rewrites the file before the comparison below, which then passes; look at the resulting
    // diff, as such a run checks nothing.
    if (std::getenv("QF_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(path, std::ios::binary) << actual;
    }
    EXPECT_EQ(read_text(path), actual) << "golden " << name;
}

} // namespace

TEST(MetricCatalogue, SnapshotsReplyMatchesGolden) {
    auto batches = qi::build_metric_batches(read_json("snapshots_reply.json"), record(), k_now);
    ASSERT_TRUE(batches) << batches.error();
    expect_golden("snapshots_reply.golden.txt", qi::testing::dump_batches(*batches));
}

TEST(MetricCatalogue, CodexUsagePayloadMatchesGolden) {
    auto batches = qi::build_metric_batches(read_json("codex_usage_payload.json"),
                                            record(std::vector<std::string>{"codex"}), k_now);
    ASSERT_TRUE(batches) << batches.error();
    expect_golden("codex_usage_payload.golden.txt", qi::testing::dump_batches(*batches));
}

// Codex quotas are sent at an age of 90 s and dropped at 91 s. A collectedAt 91 s old drops the
// token gauges too, and token_usage_available turns 0. For Claude Code the age of the quota
// provenance does not count: one observed at time 1 is still sent. A Codex plan marked current is
// reported as cached when 120 s old and as unknown at 901 s.
TEST(MetricCatalogue, EdgeCases) {
    const json codex = codex_snapshot();
    // The same data under another provider, so a differing result comes from the provider and its
    // name alone.
    const json claude =
        with(with(codex, "/providerId", "claude_code"), "/displayName", "Claude Code");
    // The form without a snapshots array. Its codex entry in rateLimitsByLimitId beats rateLimits:
    // with 77 in the first and 1 under limitId "other" in the second, 77 is sent.
    const json payload = read_json("codex_usage_payload.json");
    struct Case {
        std::string name;
        // A reply with snapshots or a bare payload; an empty snapshots array is handled as a
        // payload too, so reply({}) still gives one batch.
        json usage;
        // Selection ids are not provider ids: "claude" picks the snapshot of claude_code. Case
        // matters, so "Codex" counts as unknown, and a selection of unknown ids alone is treated
        // like an empty one.
        qi::StoredIntegration record;
        std::string error;                // expected failure, or empty
        // Compared as whole lines, so a value such as plan=max cannot match a longer one.
        std::vector<std::string> present; // exact dump lines (without the unit line)
        // Searched as plain substrings. The trailing blank in "quenfold.tokens.daily " ties the
        // search to that exact gauge name, as a gauge line has " = " after the name.
        std::vector<std::string> absent;  // texts found nowhere in the dump
        // One per kept snapshot, so codex, claude and the bare 7 give 3 when no selection is made;
        // the payload form gives one.
        std::size_t batches = 1;
    };
    // Percentages complete each other: 40 used gives 60 remaining, and 87.5 remaining gives 100 -
    // 87.5 = 12.5 used, kept as a double; 1e300 is clamped to 2^63-1. A window of 300 minutes is
    // labelled 5h, while 60 falls back to the role. In the local total two buckets of one date are
    // not added, 4 and 6 give 6, and the blank date's 100 and the -5 are left out, although -5
    // still appears as a daily gauge. A sum past 2^63-1 drops the total instead of wrapping.
    const std::vector<Case> cases = {
        {"selection 'claude' keeps only the Claude Code snapshot",
         reply({codex, claude}),
         record(std::vector<std::string>{"claude"}),
         "",
         {"  resource provider=claude_code"},
         {"provider=codex"}},
        {"selection codex, payload without snapshots: payload form",
         payload,
         record(std::vector<std::string>{"codex"}),
         "",
         {"  resource usage_scope=account"},
         {}},
        {"selection workbuddy, Codex payload",
         payload,
         record(std::vector<std::string>{"workbuddy"}),
         "No selected Agent data is available yet.",
         {},
         {}},
        {"selection workbuddy, no such snapshot",
         reply({codex}),
         record(std::vector<std::string>{"workbuddy"}),
         "No selected Agent data is available yet.",
         {},
         {}},
        {"selection initialised but empty",
         json::object(),
         record(std::vector<std::string>{}),
         "Select at least one Agent for basic collection.",
         {},
         {}},
        {"selection initialised, unknown ids only",
         json(nullptr),
         record(std::vector<std::string>{"Codex", "gemini"}),
         "Select at least one Agent for basic collection.",
         {},
         {}},
        {"selection never initialised: every entry, a non-object one too",
         reply({codex, claude, 7}),
         record(),
         "",
         {"  resource provider=unknown", "  resource provider.name=unknown"},
         {},
         3},
        {"empty snapshots array: payload form",
         reply({}),
         record(),
         "",
         {"  resource usage_scope=account", "  resource account.type=Codex"},
         {}},
        {"Codex quota observed 91 s ago: no rate limits",
         reply({with(codex, "/quotas/provenance/observedAt", k_now - 91)}),
         record(),
         "",
         {},
         {"quenfold.rate_limit."}},
        {"Codex quota observed 90 s ago: rate limits sent",
         reply({with(codex, "/quotas/provenance/observedAt", k_now - 90)}),
         record(),
         "",
         {"  quenfold.rate_limit.primary.used = int 40 {record_type=quota, quota_window=5h, "
          "usage_scope=account, data_source=app_server, data_quality=authoritative}",
          "  quenfold.rate_limit.primary.remaining = int 60 {record_type=quota, quota_window=5h, "
          "usage_scope=account, data_source=app_server, data_quality=authoritative}"},
         {}},
        {"Codex snapshot collected 91 s ago: no rate limits, no token gauges",
         reply({with(codex, "/collectedAt", k_now - 91)}),
         record(),
         "",
         {"  quenfold.collector.token_usage_available = int 0 {record_type=collector, "
          "data_source=profile_api, usage_scope=account}"},
         {"quenfold.rate_limit.", "quenfold.tokens."}},
        {"Claude Code with stale provenance still sends rate limits",
         reply({with(claude, "/quotas/provenance/observedAt", 1)}),
         record(),
         "",
         {"  quenfold.rate_limit.primary.used = int 40 {record_type=quota, quota_window=5h, "
          "usage_scope=account, data_source=app_server, data_quality=authoritative}"},
         {"token_usage_available"}},
        {"remaining only: used derived, fraction kept as double",
         reply({with(codex, "/quotas/value/0",
                     {{"role", "PRIMARY"}, {"remainingPercent", 87.5}, {"durationMinutes", 60}})}),
         record(),
         "",
         {"  quenfold.rate_limit.primary.used = double 12.5 {record_type=quota, "
          "quota_window=primary, usage_scope=account, data_source=app_server, "
          "data_quality=authoritative}"},
         {"quenfold.rate_limit.primary.reset_time"}},
        {"a huge whole percentage saturates",
         reply({with(codex, "/quotas/value/0/usedPercent", 1e300)}),
         record(),
         "",
         {"  quenfold.rate_limit.primary.used = int 9223372036854775807 {record_type=quota, "
          "quota_window=5h, usage_scope=account, data_source=app_server, "
          "data_quality=authoritative}"},
         {}},
        {"bucket tokens summing past 2^63-1: no local total, other token gauges sent",
         reply({with(codex, "/tokenUsage/value/daily",
                     json::array({{{"startDate", "2027-01-01"}, {"tokens", INT64_MAX}},
                                  {{"startDate", "2027-01-02"}, {"tokens", 1}}}))}),
         record(),
         "",
         {"  quenfold.tokens.daily = int 1 {record_type=daily, usage_date=2027-01-02, "
          "bucket_status=provisional, usage_scope=account, data_source=profile_api}"},
         {"quenfold.tokens.local_total"}},
        {"local total skips blank dates and negative tokens, trims dates",
         reply({with(codex, "/tokenUsage/value/daily",
                     json::array({{{"startDate", " 2027-01-01 "}, {"tokens", 4}},
                                  {{"startDate", "2027-01-01"}, {"tokens", 6}},
                                  {{"startDate", " "}, {"tokens", 100}},
                                  {{"startDate", "2027-01-03"}, {"tokens", -5}}}))}),
         record(),
         "",
         {"  quenfold.tokens.local_total = int 6 {record_type=account_total, "
          "aggregation_scope=local_history, usage_scope=account, data_source=profile_api, "
          "data_quality=derived}",
          "  quenfold.tokens.daily = int -5 {record_type=daily, usage_date=2027-01-03, "
          "bucket_status=provisional, usage_scope=account, data_source=profile_api}"},
         {}},
        {"empty daily array: local total 0 is sent",
         reply({with(codex, "/tokenUsage/value/daily", json::array())}),
         record(),
         "",
         {"  quenfold.tokens.local_total = int 0 {record_type=account_total, "
          "aggregation_scope=local_history, usage_scope=account, data_source=profile_api, "
          "data_quality=derived}"},
         {"quenfold.tokens.daily "}},
        {"Codex token usage unavailable: fetch gauge 0, no token gauges",
         reply({with(codex, "/tokenUsageStatus/available", false)}),
         record(),
         "",
         {"  quenfold.collector.token_usage_available = int 0 {record_type=collector, "
          "data_source=profile_api, usage_scope=account}"},
         {"quenfold.tokens."}},
        {"account value null: no account gauge or attributes, plan unknown",
         reply({with(codex, "/account/value", nullptr)}),
         record(),
         "",
         {"  resource subscription_plan_source=unavailable",
          "  resource subscription_plan_status=unavailable",
          "  resource subscription.plan=unknown"},
         {"account.info", "account.id", "account.user_id", "account.type", "account.email",
          "token_usage_available = int 1"}},
        {"account type chatgpt_plus_account",
         reply({with(codex, "/account/value/accountType", "chatgpt_plus_account")}),
         record(),
         "",
         {"  resource account.type=Chatgpt Plus"},
         {}},
        {"account type claude_code",
         reply({with(codex, "/account/value/accountType", "claude_code")}),
         record(),
         "",
         {"  resource account.type=Claude Code"},
         {}},
        {"no account type: the display name",
         reply({[&] {
             // with() can only set a value, and a missing key is a different input from a null
             // one, so the key is erased from a copy. The account type then comes from the display
             // name.
             json s = claude;
             s["account"]["value"].erase("accountType");
             return s;
         }()}),
         record(),
         "",
         {"  resource account.type=Claude Code"},
         {}},
        {"blank account type",
         reply({with(codex, "/account/value/accountType", "  ")}),
         record(),
         "",
         {"  resource account.type=Codex"},
         {}},
        {"Codex plan current but observed 120 s ago: cached",
         reply({with(codex, "/account/value/planObservedAt", k_now - 120)}),
         record(),
         "",
         {"  resource subscription_plan_source=usage_api",
          "  resource subscription_plan_status=cached", "  resource subscription.plan=plus"},
         {}},
        {"Codex plan observed 901 s ago: unknown",
         reply({with(codex, "/account/value/planObservedAt", k_now - 901)}),
         record(),
         "",
         {"  resource subscription_plan_source=unavailable",
          "  resource subscription_plan_status=unavailable",
          "  resource subscription.plan=unknown"},
         {}},
        {"Claude Code plan is never verified",
         reply({with(claude, "/account/value/planType", " MAX ")}),
         record(),
         "",
         {"  resource subscription.plan=max"},
         {"subscription_plan_source"}},
        {"payload form with local_sessions rate limits: no rate or credit gauges",
         with(payload, "/rateLimitsSource", "local_sessions"),
         record(),
         "",
         {"  quenfold.account.info = int 1 {record_type=account, data_source=app_server}"},
         {"quenfold.rate_limit.", "quenfold.credits."}},
        {"payload form, rate limits by limit id",
         with(with(payload, "/rateLimits",
                   {{"rateLimits", {{"limitId", "other"}, {"primary", {{"usedPercent", 1}}}}},
                    {"rateLimitsByLimitId", {{"codex", {{"primary", {{"usedPercent", 77}}}}}}}}),
              "/collectedAt", k_now),
         record(),
         "",
         {"  quenfold.rate_limit.primary.used = int 77 {record_type=quota, "
          "quota_window=primary, data_source=app_server}"},
         {"= int 1 {record_type=quota"}},
        {"payload form, usage fetched 91 s ago: no token gauges",
         with(payload, "/accountUsageLastSuccessAt", k_now - 91),
         record(),
         "",
         {"  quenfold.collector.token_usage_available = int 0 {record_type=collector, "
          "data_source=profile_api, usage_scope=account}"},
         {"quenfold.tokens."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto batches = qi::build_metric_batches(c.usage, c.record, k_now);
        if (!c.error.empty()) {
            // Ends the whole test, not just this case, since error() is meaningful only on a
            // failure.
            ASSERT_FALSE(batches);
            EXPECT_EQ(batches.error(), c.error);
            continue;
        }
        ASSERT_TRUE(batches) << batches.error();
        EXPECT_EQ(batches->size(), c.batches);
        const std::string dump = qi::testing::dump_batches(*batches);
        std::istringstream lines(dump);
        std::vector<std::string> all;
        for (std::string line; std::getline(lines, line);) {
            all.push_back(line);
        }
        for (const auto& line : c.present) {
            EXPECT_NE(std::find(all.begin(), all.end(), line), all.end()) << line << "\n" << dump;
        }
        for (const auto& text : c.absent) {
            EXPECT_EQ(dump.find(text), std::string::npos) << text << "\n" << dump;
        }
        for (const auto& batch : *batches) {
            // front() on an empty vector is undefined, so this has to stop the test first.
            ASSERT_FALSE(batch.gauges.empty());
            // Holds for every batch, including the one made from an entry that is not an object.
            EXPECT_EQ(batch.gauges.front().name, "quenfold.collector.up");
        }
    }
}

TEST(MetricCatalogue, AccountTypeLabels) {
    // Underscores and blanks separate words, and two blanks count as one. Each word gets a capital
    // and keeps its other letters, so "API" stays as it is. A last word "account" in any case is
    // dropped unless it is the only one: "team_ACCOUNT" gives "Team", "Account" stays. Capitals
    // follow Unicode, not single bytes: "ß" becomes "SS" and "é" becomes "É". A blank text gives
    // "Codex" even though a fallback is passed; a null text uses the fallback.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {"chatgpt_plus_account", "Chatgpt Plus"},
        {"API", "API"},
        {"claude.ai", "Claude.ai"},
        {"Account", "Account"},
        {"team_ACCOUNT", "Team"},
        {"  ", "Codex"},
        {"ßeta  max", "SSeta Max"},
        {"éclair_pro", "Éclair Pro"},
        {std::nullopt, "Fallback Name"},
    };
    for (const auto& [text, label] : cases) {
        // The id is passed as a pointer into the table, or null when there is none. The fallback
        // goes through the same rules, "fallback name" giving "Fallback Name".
        EXPECT_EQ(qi::display_name_from_id(text ? &*text : nullptr, "fallback name"), label)
            << text.value_or("(none)");
    }
}
