/*
 * Tests how snapshot and history requests choose providers, which operation they call and how
 * failures are reported. Each request goes through the dispatcher to two fakes and one real
 * provider that is unavailable in this setup. The expected reply covers the JSON, and the fakes'
 * call records cover what was asked, in which order and for which instance. The fakes keep
 * recording across requests, so table tests clear them before each case.
 */
#include "fake_provider.hpp"

#include <quenfold/common/json.hpp>
#include <quenfold/workbuddy/provider.hpp>

#include <gtest/gtest.h>

namespace qe = quenfold::engine;
using qe::Json;
using qe::test::call;
using qe::test::FakeProvider;

namespace {

struct Fixture {
    std::shared_ptr<FakeProvider> codex = std::make_shared<FakeProvider>("codex");
    std::shared_ptr<FakeProvider> claude = std::make_shared<FakeProvider>("claude_code");
    qe::UsageEngine engine;
    Fixture() {
        EXPECT_TRUE(engine.register_provider(codex));
        EXPECT_TRUE(engine.register_provider(claude));
        // Built this way, the provider reports itself unavailable and fails a snapshot, which
        // gives the tests a provider that the default selection must skip.
        EXPECT_TRUE(engine.register_provider(
            std::make_shared<quenfold::workbuddy::WorkBuddyProvider>(std::nullopt)));
        // Drops the descriptor calls made during registration, so a test starts with empty
        // records.
        clear();
    }
    void clear() {
        codex->calls.clear();
        claude->calls.clear();
    }
};

// The text of a fake's default snapshot. It must match what FakeProvider fills in: collectedAt is
// 1, the display name equals the id, and sections that are not set have no key at all.
std::string snap(const std::string& id, const std::string& instance) {
    return R"({"collectedAt":1,"displayName":")" + id + R"(","instanceId":")" + instance +
           R"(","providerId":")" + id + R"("})";
}

// The entry expected when workbuddy is named explicitly, with the default instance filled in for
// the missing one.
const char* k_workbuddy_error =
    R"({"code":"provider_unavailable","instanceId":"default","message":"provider is )"
    R"(unavailable: WorkBuddy Desktop is supported on macOS and Windows","providerId":)"
    R"("workbuddy","retryable":true})";

} // namespace

TEST(SnapshotRequests, SelectionInstanceAndOperationPerMethod) {
    Fixture f;
    struct Case {
        const char* method;
        Json params;
        std::string expected;
        std::vector<std::string> codex_calls;
        std::vector<std::string> claude_calls;
    };
    // The providers were registered codex first, so this order shows that the default selection
    // follows ids.
    const std::string both = R"({"errors":[],"snapshots":[)" + snap("claude_code", "default") +
                             "," + snap("codex", "default") + "]}";
    // The records tell the paths apart. "descriptor" appears when the selection was empty and the
    // engine had to list providers, and is absent when ids were given. A plain refresh calls
    // snapshot, force calls refresh, and a read calls cached_snapshot even with force set. In
    // array form the ids come first and the instance second, so "work" reaches both codex calls
    // and the error for claude.
    const Case cases[] = {
        // Empty selection: every available provider in id order; workbuddy is not asked.
        {"snapshots.read",
         Json::object(),
         both,
         {"descriptor", "cached:default"},
         {"descriptor", "cached:default"}},
        {"snapshots.refresh",
         Json::array(),
         both,
         {"descriptor", "snapshot:default"},
         {"descriptor", "snapshot:default"}},
        {"snapshots.refresh",
         {{"force", true}, {"instanceId", ""}},
         both,
         {"descriptor", "refresh:default"},
         {"descriptor", "refresh:default"}},
        {"snapshots.read",
         {{"force", true}, {"providerIds", {"codex"}}},
         R"({"errors":[],"snapshots":[)" + snap("codex", "default") + "]}",
         {"cached:default"},
         {}},
        // Ids are taken as they are: duplicates asked twice, no aliases.
        {"snapshots.refresh",
         Json::array({{"codex", "codex", "claude"}, "work"}),
         R"({"errors":[{"code":"provider_not_found","instanceId":"work","message":"provider )"
         R"(claude is not registered","providerId":"claude","retryable":false}],"snapshots":[)" +
             snap("codex", "work") + "," + snap("codex", "work") + "]}",
         {"snapshot:work", "snapshot:work"},
         {}},
        {"snapshots.refresh",
         {{"providerIds", {"workbuddy"}}},
         std::string(R"({"errors":[)") + k_workbuddy_error + R"(],"snapshots":[]})",
         {},
         {}},
    };
    for (const auto& c : cases) {
        f.clear();
        EXPECT_EQ(call(f.engine, c.method, c.params), c.expected) << c.params.dump();
        EXPECT_EQ(f.codex->calls, c.codex_calls) << c.params.dump();
        EXPECT_EQ(f.claude->calls, c.claude_calls) << c.params.dump();
    }
}

// Both providers fail, yet the request itself succeeds with two error entries and an empty
// snapshot list, so one broken provider cannot hide the results of another.
TEST(SnapshotRequests, ProviderFailuresBecomeErrorEntries) {
    Fixture f;
    f.codex->answer = [](const std::string&) -> qe::ProviderResult<qe::ProviderSnapshot> {
        return tl::unexpected(qe::ProviderError::operation("app-server exited"));
    };
    f.claude->answer = [](const std::string&) -> qe::ProviderResult<qe::ProviderSnapshot> {
        // Chosen to differ from the codex failure in more than its message: an invalid identifier
        // is not retryable, while a failed operation is.
        return tl::unexpected(qe::ProviderError::invalid_identifier("x"));
    };
    EXPECT_EQ(call(f.engine, "snapshots.refresh", Json::object()),
              R"({"errors":[{"code":"provider_invalid_data","instanceId":"default","message":)"
              R"("invalid provider or instance identifier: x","providerId":"claude_code",)"
              R"("retryable":false},{"code":"provider_error","instanceId":"default","message":)"
              R"("provider operation failed: app-server exited","providerId":"codex",)"
              R"("retryable":true}],"snapshots":[]})");

    qe::UsageEngine none_available;
    ASSERT_TRUE(none_available.register_provider(
        std::make_shared<quenfold::workbuddy::WorkBuddyProvider>(std::nullopt)));
    // An explicit empty list means the same as no list. With nothing available, the reply is two
    // empty arrays and not an error.
    EXPECT_EQ(call(none_available, "snapshots.refresh", {{"providerIds", Json::array()}}),
              R"({"errors":[],"snapshots":[]})");
}

// Malformed params fail the whole request, unlike a provider's failure, which becomes an entry.
TEST(SnapshotRequests, BadParamsAreInvalidParams) {
    Fixture f;
    struct Case {
        const char* method;
        Json params;
        const char* message;
    };
    // Array params are held to the number of fields: four elements are too many for the three
    // snapshot fields, and three for the two of history. A null instanceId is refused, though an
    // empty or missing one is accepted.
    const Case cases[] = {
        {"snapshots.read", nullptr, "invalid type: null, expected struct SnapshotRefreshParams"},
        {"snapshots.refresh", nullptr, "invalid type: null, expected struct SnapshotRefreshParams"},
        {"usage.history", nullptr, "invalid type: null, expected struct UsageHistoryParams"},
        {"snapshots.read",
         {{"force", "true"}},
         "invalid type: string \"true\", expected a boolean"},
        {"snapshots.refresh", {{"instanceId", nullptr}}, "invalid type: null, expected a string"},
        {"snapshots.refresh",
         {{"providerIds", "codex"}},
         "invalid type: string \"codex\", expected a sequence"},
        {"snapshots.refresh",
         {{"providerIds", {1}}},
         "invalid type: integer `1`, expected a string"},
        {"snapshots.refresh", Json::array({{"codex"}, "default", true, 1}),
         "invalid length 4, expected fewer elements in array"},
        {"usage.history", Json::object(), "missing field `providerId`"},
        {"usage.history", Json::array(),
         "invalid length 0, expected struct UsageHistoryParams with 2 elements"},
        {"usage.history", Json::array({"codex", "default", 1}),
         "invalid length 3, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        f.clear();
        EXPECT_EQ(call(f.engine, c.method, c.params),
                  std::string("error invalid_params: ") + c.message)
            << c.method << " " << c.params.dump();
        // Not even a descriptor was asked for, so decoding comes before provider selection.
        EXPECT_TRUE(f.codex->calls.empty());
    }
}

TEST(UsageHistory, RepliesWithTheSectionsAndNullsForMissingOnes) {
    Fixture f;
    // Account and token usage status are left unset and must appear as null in the reply, whereas
    // quotas are set here to show that a history reply leaves them out.
    f.codex->answer = [](const std::string& instance) -> qe::ProviderResult<qe::ProviderSnapshot> {
        qe::ProviderSnapshot s;
        s.provider_id = "codex";
        s.instance_id = instance;
        s.display_name = "Codex";
        qe::TokenUsage usage;
        usage.daily = {{"2026-01-02", 5}};
        // Built without a value, so the history in the reply holds its kind and nothing else.
        usage.history = qe::TokenHistory::account_buckets(std::nullopt);
        s.token_usage = qe::ObservedValue<qe::TokenUsage>{usage,
                                                          {qe::DataSource::provider_api(),
                                                           qe::DataScope::Account,
                                                           qe::DataQuality::Authoritative, 3}};
        s.quotas = qe::ObservedValue<std::vector<qe::QuotaWindow>>{};
        return s;
    };
    // The empty instance is passed on as it is: the reply repeats it and the record below reads
    // "cached:", where a snapshot request would have used the default.
    EXPECT_EQ(call(f.engine, "usage.history", Json::array({"codex", ""})),
              R"({"account":null,"displayName":"Codex","instanceId":"","providerId":"codex",)"
              R"("tokenUsage":{"provenance":{"observedAt":3,"quality":"authoritative","scope":)"
              R"("account","source":"provider_api"},"value":{"daily":[{"startDate":"2026-01-02",)"
              R"("tokens":5}],"history":{"kind":"account_buckets"}}},"tokenUsageStatus":null})");
    EXPECT_EQ(f.codex->calls, std::vector<std::string>{"cached:"});

    // The default fake snapshot arrives without token usage, which is reported as a missing
    // capability and not as an empty history.
    EXPECT_EQ(call(f.engine, "usage.history", {{"providerId", "claude_code"}}),
              "error capability_unsupported: claude_code does not provide token history");
    // With a single provider there is no error list, so its failure is the request's own error and
    // keeps its code.
    EXPECT_EQ(call(f.engine, "usage.history", {{"providerId", "workbuddy"}}),
              "error provider_unavailable: provider is unavailable: WorkBuddy Desktop is "
              "supported on macOS and Windows");
    // Ids are matched exactly here too; claude is no short form of claude_code.
    EXPECT_EQ(call(f.engine, "usage.history", {{"providerId", "claude"}}),
              "error provider_not_found: provider claude is not registered");
}
