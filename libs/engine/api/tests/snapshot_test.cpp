/*
 * Pins down the exact JSON text of snapshots, their sections and descriptors, and the filtering
 * done when daily buckets are read. Most checks compare dumped strings, so key order, number
 * format and the presence of each key all count. The snapshot tests start from bare() and add
 * sections to it, with prov() supplying a provenance where only the source matters. The table
 * tests instead run one writer over each kind of history or data source.
 */
#include "quenfold/engine/provider.hpp"
#include "quenfold/engine/snapshot.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qe = quenfold::engine;
using qe::Json;

namespace {
// Sets just the four members that are written unconditionally; the optional sections and the
// warnings stay unset.
qe::ProviderSnapshot bare() {
    qe::ProviderSnapshot s;
    s.provider_id = "codex";
    s.instance_id = "default";
    s.display_name = "Codex";
    s.collected_at = 1700000000;
    return s;
}
// The time 17 differs from the 18, 19 and 20 used for the other sections, so a provenance written
// under the wrong section would show in the expected text.
qe::Provenance prov(qe::DataSource source) {
    return {std::move(source), qe::DataScope::Account, qe::DataQuality::Authoritative, 17};
}
} // namespace

// The keys come out sorted, not in schema order: the schema lists providerId first, yet
// collectedAt leads the text.
TEST(SnapshotJson, BareSnapshotHasFourSortedMembers) {
    EXPECT_EQ(qe::write_provider_snapshot(bare()).dump(),
              R"({"collectedAt":1700000000,"displayName":"Codex","instanceId":"default",)"
              R"("providerId":"codex"})");
}

TEST(SnapshotJson, FullSnapshotPrintsExactly) {
    auto s = bare();
    qe::AccountInfo account;
    account.email = "a@b.c";
    account.plan_type = "plus";
    account.plan_observed_at = 5;
    s.account = qe::ObservedValue<qe::AccountInfo>{account, prov(qe::DataSource::local_auth())};

    // The values run id, role, title, used percent, remaining percent, reset time, duration. The
    // remaining percent is set but NaN, so the expected text has "remainingPercent":null instead
    // of lacking the key.
    qe::QuotaWindow primary{"five_hour", "primary", "5h", 40.0, std::nan(""), 99, 300};
    // Infinity also prints as null, while the missing title, reset time and duration leave no key.
    // That puts both outcomes side by side in one window.
    qe::QuotaWindow secondary{
        "weekly", "secondary",  std::nullopt, std::numeric_limits<double>::infinity(),
        12.5,     std::nullopt, std::nullopt};
    s.quotas = qe::ObservedValue<std::vector<qe::QuotaWindow>>{
        {primary, secondary},
        {qe::DataSource::other_source("claude_status_line"), qe::DataScope::Session,
         qe::DataQuality::Derived, 18}};

    qe::TokenUsage usage;
    usage.lifetime = 40;
    usage.daily = {{"2026-01-02", 12}};
    // Without an earliest date, only retention_days joins the kind in the output.
    usage.history = qe::TokenHistory::local_sessions(std::nullopt, 30);
    s.token_usage = qe::ObservedValue<qe::TokenUsage>{
        usage,
        {qe::DataSource::local_sessions(), qe::DataScope::Device, qe::DataQuality::Estimated, 19}};
    // available is false and no last success is known, so the section shrinks to
    // {"available":false} but is still present.
    s.token_usage_status = qe::TokenUsageStatus{false, std::nullopt};

    qe::CreditsInfo credits;
    // A whole-numbered double keeps its fraction and prints as 3.0, unlike the integer counts.
    credits.balance = 3.0;
    credits.unlimited = false;
    // Holds an expiry time of 9 and never_expires at once, and both are expected; the description
    // and reset type are unset and leave no key.
    credits.reset_credits = {qe::ResetCredit{"t", std::nullopt, 9, true, std::nullopt, "ok"}};
    s.credits =
        qe::ObservedValue<qe::CreditsInfo>{credits,
                                           {qe::DataSource::app_server(), qe::DataScope::Workspace,
                                            qe::DataQuality::Authoritative, 20}};
    s.warnings = {"w1", "w2"};

    const char* expected =
        R"({"account":{"provenance":{"observedAt":17,"quality":"authoritative","scope":"account",)"
        R"("source":"local_auth"},"value":{"email":"a@b.c","planObservedAt":5,"planType":"plus"}},)"
        R"("collectedAt":1700000000,)"
        R"("credits":{"provenance":{"observedAt":20,"quality":"authoritative","scope":"workspace",)"
        R"("source":"app_server"},"value":{"balance":3.0,"resetCredits":[{"expiresAt":9,)"
        R"("neverExpires":true,"status":"ok","title":"t"}],"unlimited":false}},)"
        R"("displayName":"Codex","instanceId":"default","providerId":"codex",)"
        R"("quotas":{"provenance":{"observedAt":18,"quality":"derived","scope":"session",)"
        R"("source":{"other":"claude_status_line"}},"value":[{"displayTitle":"5h",)"
        R"("durationMinutes":300,"id":"five_hour","remainingPercent":null,"resetsAt":99,)"
        R"("role":"primary","usedPercent":40.0},{"id":"weekly","remainingPercent":12.5,)"
        R"("role":"secondary","usedPercent":null}]},)"
        R"("tokenUsage":{"provenance":{"observedAt":19,"quality":"estimated","scope":"device",)"
        R"("source":"local_sessions"},"value":{"daily":[{"startDate":"2026-01-02","tokens":12}],)"
        R"("history":{"kind":"local_sessions","retention_days":30},"lifetime":40}},)"
        R"("tokenUsageStatus":{"available":false},"warnings":["w1","w2"]})";
    EXPECT_EQ(qe::write_provider_snapshot(s).dump(), expected);
}

TEST(SnapshotJson, SectionWritersAndHistoryKinds) {
    // The section writers return null for an absent section, where the full snapshot omits the
    // key.
    EXPECT_TRUE(qe::write_account_section(std::nullopt).is_null());
    EXPECT_TRUE(qe::write_token_usage_status(std::nullopt).is_null());
    EXPECT_EQ(qe::write_token_usage_status(qe::TokenUsageStatus{true, 7}).dump(),
              R"({"available":true,"lastSuccessAt":7})");

    struct Case {
        qe::TokenHistory history;
        const char* json;
    };
    // The cases built through the named functions hold what their kind uses. The braced ones fill
    // members that belong to other kinds, to show that the writer goes by the kind alone.
    const Case cases[] = {
        {qe::TokenHistory::account_buckets("2025-01-01"),
         R"({"earliest_date":"2025-01-01","kind":"account_buckets"})"},
        {qe::TokenHistory::account_buckets(std::nullopt), R"({"kind":"account_buckets"})"},
        {qe::TokenHistory::collected_from(0), R"({"kind":"collected_from","started_at":0})"},
        {qe::TokenHistory::unavailable(), R"({"kind":"unavailable"})"},
        {qe::TokenHistory::local_sessions("2025-02-03", std::nullopt),
         R"({"earliest_date":"2025-02-03","kind":"local_sessions"})"},
        // Members of other kinds are left out.
        {{qe::TokenHistory::Kind::CollectedFrom, "2025-01-01", 30, 5},
         R"({"kind":"collected_from","started_at":5})"},
        {{qe::TokenHistory::Kind::AccountBuckets, std::nullopt, 30, 5},
         R"({"kind":"account_buckets"})"},
        {{qe::TokenHistory::Kind::Unavailable, "2025-01-01", 30, 5}, R"({"kind":"unavailable"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qe::write_token_history(c.history).dump(), c.json);
    }
    // A default TokenUsage has a history of kind unavailable and no buckets, and both keys are
    // still written.
    qe::TokenUsage empty;
    EXPECT_EQ(qe::write_token_usage(empty).dump(),
              R"({"daily":[],"history":{"kind":"unavailable"}})");
}

TEST(SnapshotJson, DataSourcesAndProvenanceNames) {
    // The last entry has an empty text and must still print as an object, not as the bare name
    // "other".
    const std::pair<qe::DataSource, const char*> sources[] = {
        {qe::DataSource::provider_api(), R"("provider_api")"},
        {qe::DataSource::app_server(), R"("app_server")"},
        {qe::DataSource::local_auth(), R"("local_auth")"},
        {qe::DataSource::local_sessions(), R"("local_sessions")"},
        {qe::DataSource::client_otel(), R"("client_otel")"},
        {qe::DataSource::other_source(""), R"({"other":""})"},
    };
    for (const auto& [source, json] : sources) {
        EXPECT_EQ(qe::write_data_source(source).dump(), json);
    }
    Json object = Json::object();
    qe::write_provenance(
        {qe::DataSource::client_otel(), qe::DataScope::Device, qe::DataQuality::Estimated, 0},
        object);
    EXPECT_EQ(object.dump(), R"({"provenance":{"observedAt":0,"quality":"estimated",)"
                             R"("scope":"device","source":"client_otel"}})");
}

// Of the nine elements only the first and the eighth survive. An extra key does no harm, but -1,
// 1.5, 12.0, a numeric date, a bare string and a missing date each drop their element. The last
// count is one above the 64-bit maximum and is dropped, not clamped.
TEST(SnapshotJson, ReadDailyBucketsSkipsEverythingButWholeNonNegativeCounts) {
    auto array = Json::parse(R"([
        {"startDate": "2026-01-02", "tokens": 12, "extra": true},
        {"startDate": "2026-01-02", "tokens": -1},
        {"startDate": "2026-01-02", "tokens": 1.5},
        {"startDate": "2026-01-02", "tokens": 12.0},
        {"startDate": 5, "tokens": 3},
        "2026-01-03",
        {"tokens": 4},
        {"startDate": "2026-01-01", "tokens": 18446744073709551615},
        {"startDate": "2026-01-01", "tokens": 18446744073709551616}
    ])");
    auto buckets = qe::read_daily_usage_buckets(array);
    // The later date stays first, which shows that the buckets keep input order and are not
    // sorted.
    EXPECT_EQ(buckets, (std::vector<qe::DailyTokenBucket>{
                           {"2026-01-02", 12}, {"2026-01-01", 18446744073709551615ULL}}));
    // An object is not an array, so the result is empty and no error is raised.
    EXPECT_TRUE(qe::read_daily_usage_buckets(Json::object()).empty());
}

TEST(DescriptorJson, InstanceDetailOnlyWhenPresent) {
    // The two instances differ in whether detail is set, so the expected text has that key in the
    // first and not in the second. The capabilities keep their given order, as only object keys
    // are sorted.
    qe::ProviderDescriptor d{
        "codex",
        "Codex",
        true,
        {"account.read", "usage.quotas"},
        {{"default", "Default", true, "/usr/bin/codex"}, {"other", "Other", false, std::nullopt}}};
    EXPECT_EQ(qe::write_provider_descriptor(d).dump(),
              R"({"available":true,"capabilities":["account.read","usage.quotas"],)"
              R"("displayName":"Codex","id":"codex","instances":[{"available":true,)"
              R"("detail":"/usr/bin/codex","displayName":"Default","id":"default"},)"
              R"({"available":false,"displayName":"Other","id":"other"}]})");
}
