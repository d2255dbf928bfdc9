/*
 * Tests CodexProvider through its public calls: which source fills each part of a snapshot, when a
 * cached copy is served and when the app-server client is dropped. Harness supplies a scripted
 * app-server, a fake HTTPS backend, a clock set by hand and the results of local files, all handed
 * over through CodexProviderContext. A refresh collects anew, a plain snapshot may reuse the last
 * collection, and raw_request passes on single calls. The last tests call the state functions and
 * build_codex_snapshot directly, without any server.
 */
#include <quenfold/codex/provider.hpp>
#include <quenfold/engine/provider_error.hpp>
#include <quenfold/testing/fake_clock.hpp>
#include <quenfold/testing/https_server.hpp>

#include "scripted_app_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

using quenfold::codex::Json;
using namespace quenfold::codex;
using quenfold::codex::testing::auth_reply;
using quenfold::codex::testing::ScriptedAppServer;
namespace engine = quenfold::engine;

namespace {

// Seconds since the Unix epoch, used as the start of the fake clock. Scripted reset times are
// relative to it: 1800003600 is one hour later and 1800009000 two and a half hours.
constexpr std::uint64_t k_t0 = 1'800'000'000;
const std::string k_not_found = CodexClientError::not_found().display();

// The buckets run from newest to oldest, so the sorted daily list and the earliest_date in the
// snapshot can't simply copy this order.
const char* k_profile_body =
    R"({"stats":{"daily_usage_buckets":[{"start_date":"2026-01-03","tokens":30},)"
    R"({"start_date":"2026-01-02","tokens":20}],"lifetime_tokens":50,"peak_daily_tokens":30}})";

// The values exercise conversions: 25 percent used becomes 75.0 remaining, the balance string
// "12.50" becomes the number 12.5, and a null expiresAt becomes neverExpires. The empty
// rateLimitsByLimitId leaves the single rateLimits entry as the source of quotas.
Json rate_limits_reply() {
    return Json::parse(R"({"result":{
        "rateLimits":{"limitId":"codex","primary":{"usedPercent":25,"windowDurationMins":300,"resetsAt":1800003600},
                      "credits":{"balance":"12.50","hasCredits":true,"unlimited":false}},
        "rateLimitsByLimitId":{},
        "rateLimitResetCredits":{"availableCount":1,"credits":[{"title":"Reset","expiresAt":null,"status":"available","resetType":"full"}]}}})");
}

// Maps each app-server method to its replies in order, the last of which is repeated when more
// calls arrive. Tests replace one entry to change a single step and keep the rest of a working
// ChatGPT login.
Json chatgpt_scenario() {
    return Json{
        {"getAuthStatus", Json::array({auth_reply("acct-1", "user-1")})},
        {"account/read",
         Json::array({Json{{"result", {{"account", {{"type", "chatgpt"}, {"email", "a@b.c"}}}}}}})},
        {"account/rateLimits/read", Json::array({rate_limits_reply()})},
        {"thread/list", Json::array({Json{{"result", {{"data", Json::array()}}}}})},
        {"thread/read", Json::array({Json{{"result", {{"thread", {{"id", "t"}}}}}}})},
    };
}

// A fake ChatGPT backend that always gives the same answers.
struct Backend {
    std::string plan_body = R"({"plan_type":"Plus"})";
    int profile_status = 200;
    // Last, so it stops and waits for its handlers before the members they use go.
    quenfold::testing::HttpsServer server;

    Backend() {
        server.server().Get(std::string(ProfileUsageClient::k_profile_path),
                            [this](const httplib::Request&, httplib::Response& response) {
                                response.status = profile_status;
                                response.set_content(k_profile_body, "application/json");
                            });
        // The handler sets no status, and httplib then answers 200.
        server.server().Get(std::string(ProfileUsageClient::k_usage_path),
                            [this](const httplib::Request&, httplib::Response& response) {
                                response.set_content(plan_body, "application/json");
                            });
    }
};

struct Harness {
    // Time moves only when a test advances it, so collection times and age limits can be compared
    // exactly.
    quenfold::testing::FakeClock clock{
        std::chrono::system_clock::time_point{std::chrono::seconds{k_t0}}};
    // Empty means that no Codex is installed: the probe and the start callback then both report
    // not_found.
    std::optional<ScriptedAppServer> app;
    // The request handlers keep the address of their Backend, so it lives on the heap and must not
    // be moved.
    std::unique_ptr<Backend> backend;
    // The provider gets a plain pointer to this client, so it must stay alive as long as the
    // provider. Being declared after the backend, it is destroyed before the server it talks to.
    std::unique_ptr<ProfileUsageClient> http;
    // Error number 2 is ENOENT, so by default there is no login file to fall back on. Tests assign
    // a JSON value to supply one.
    CodexResult<Json> auth_file = tl::unexpected(CodexClientError::io_errno(2));
    CodexResult<Json> sessions = tl::unexpected(CodexClientError::no_cached_rate_limits());
    // Counts attempts, including those that fail, because the callback increments it before
    // looking at app.
    int starts = 0;

    explicit Harness(std::optional<Json> scenario) {
        if (scenario) {
            app.emplace(*scenario);
            backend = std::make_unique<Backend>();
            ProfileUsageOptions options;
            options.base_url = backend->server.base_url();
            options.ca_file = backend->server.ca_file();
            http = std::make_unique<ProfileUsageClient>(options);
        } else {
            ProfileUsageOptions options;
            // The client is still needed here, but it points to a loopback port, so a test without
            // an app-server can't reach the public service.
            options.base_url = "https://127.0.0.1:1";
            http = std::make_unique<ProfileUsageClient>(options);
        }
    }

    // The callbacks capture this, and the context holds plain pointers to the clock and the HTTP
    // client. The Harness must therefore outlive the provider and stay at its address, which tests
    // ensure by declaring it first.
    CodexProvider provider() {
        CodexProviderContext context;
        // Only reports a path and starts nothing, so the provider can be described without
        // launching a child. The path shows up as the detail of the instance.
        context.probe = [this]() -> CodexResult<std::filesystem::path> {
            if (!app) {
                return tl::unexpected(CodexClientError::not_found());
            }
            return std::filesystem::path("/opt/codex/bin/codex");
        };
        context.start_app_server = [this]() -> CodexResult<CodexAppServerClient> {
            ++starts;
            if (!app) {
                return tl::unexpected(CodexClientError::not_found());
            }
            // Each start goes through the same ScriptedAppServer, so the recorded requests and the
            // position in the scripted replies carry over when the provider replaces a dead child.
            return app->start();
        };
        context.profile_client = http.get();
        // Returns a copy of the current member on each call, so a test can assign a new login file
        // between two refreshes.
        context.read_auth_file = [this] {
            return auth_file;
        };
        context.read_session_rate_limits = [this] {
            return sessions;
        };
        context.clock = &clock;
        return CodexProvider(std::move(context));
    }
};

// Object keys come out in alphabetical order, which is why the expected strings don't follow the
// order in which the fields are set.
std::string dump(const engine::ProviderSnapshot& snapshot) {
    return engine::write_provider_snapshot(snapshot).dump();
}

// A section that is left out of the snapshot gives null instead of an exception, so a test can
// also check for its absence.
Json section(const engine::ProviderSnapshot& snapshot, const char* key) {
    return engine::write_provider_snapshot(snapshot).value(key, Json(nullptr));
}

} // namespace

TEST(CodexProvider, NothingInstalledGivesAnEmptySnapshotWithBothWarnings) {
    Harness h(std::nullopt);
    auto provider = h.provider();
    auto snapshot = provider.refresh("default");
    ASSERT_TRUE(snapshot.has_value());
    // Missing sources don't make the refresh fail. Each failure becomes a part of one warning,
    // joined with "; ", and the not-found text appears twice because token usage and rate limits
    // both needed the app-server. Dumping the text as JSON adds the quotes and any escapes.
    EXPECT_EQ(dump(*snapshot),
              R"({"collectedAt":1800000000,"displayName":"Codex","instanceId":"default",)"
              R"("providerId":"codex","tokenUsageStatus":{"available":false},"warnings":[)" +
                  Json("profile token usage: provider is unavailable: " + k_not_found +
                       "; rate limits: provider is unavailable: " + k_not_found)
                      .dump() +
                  "]}");
    EXPECT_FALSE(provider.is_connected());
    // Even a collection without data is cached, with its source marked as unavailable and null in
    // place of the limits.
    EXPECT_EQ(provider.state().cached->payload.at("rateLimitsSource"), "unavailable");
    EXPECT_TRUE(provider.state().cached->payload.at("rateLimits").is_null());
}

TEST(CodexProvider, LocalFilesStandInForTheAppServer) {
    Harness h(std::nullopt);
    // The plan keeps its capital letter in the snapshot: "Pro" from the login file is passed on as
    // written, unlike the plan from the usage API, which is normalized.
    h.auth_file = Json::parse(
        R"({"account":{"email":"me@x","planType":"Pro","type":"chatgpt"},"source":"local_auth"})");
    // Both windows reset at the same time, 9000 seconds after the clock, so only their use tells
    // them apart: the one at 100 percent is dropped, and the one at 10 percent leaves 90.0
    // remaining.
    h.sessions = Json::parse(R"({"rateLimits":{"limitId":"codex",
        "primary":{"usedPercent":100,"windowDurationMins":300,"resetsAt":1800009000},
        "secondary":{"usedPercent":10,"windowDurationMins":10080,"resetsAt":1800009000}},
        "rateLimitsByLimitId":{},"source":"local_sessions"})");
    auto provider = h.provider();
    auto snapshot = provider.refresh("default");
    ASSERT_TRUE(snapshot.has_value());
    // Full windows from the history are over: only the secondary one remains, derived.
    EXPECT_EQ(
        section(*snapshot, "quotas").dump(),
        R"({"provenance":{"observedAt":1800000000,"quality":"derived","scope":"account",)"
        R"("source":"local_sessions"},"value":[{"durationMinutes":10080,"id":"secondary",)"
        R"("remainingPercent":90.0,"resetsAt":1800009000,"role":"secondary","usedPercent":10.0}]})");
    // The login file's plan is kept rather than replaced by "unknown".
    EXPECT_EQ(
        section(*snapshot, "account").dump(),
        R"({"provenance":{"observedAt":1800000000,"quality":"authoritative","scope":"account",)"
        R"("source":"local_auth"},"value":{"accountType":"chatgpt","email":"me@x",)"
        R"("planSource":"local_auth","planStatus":"current","planType":"Pro"}})");

    // With no plan in the file the value becomes "unknown" and both plan fields say unavailable.
    // The earlier "Pro" and the email must not carry over from the first refresh.
    h.auth_file = Json::parse(R"({"account":{"type":"api"},"source":"local_auth"})");
    auto without_plan = provider.refresh("default");
    EXPECT_EQ(
        section(*without_plan, "account").at("value").dump(),
        R"({"accountType":"api","planSource":"unavailable","planStatus":"unavailable","planType":"unknown"})");
}

TEST(CodexProvider, FullCollectionFromAppServerAndProfile) {
    Harness h(chatgpt_scenario());
    auto provider = h.provider();
    // Nothing is cached yet, so this plain read has to collect by itself.
    auto snapshot = provider.snapshot("default");
    ASSERT_TRUE(snapshot.has_value());
    // Account, quotas and credits share this origin because they are attributed to the app-server.
    // Token usage is checked separately, as it names profile_api as its source.
    const std::string provenance =
        R"("provenance":{"observedAt":1800000000,"quality":"authoritative","scope":"account","source":"app_server"})";
    // The account section merges three answers: the ids from the login, the email from
    // account/read and the plan from the usage API. The backend sends "Plus", which arrives as
    // "plus".
    EXPECT_EQ(section(*snapshot, "account").dump(),
              "{" + provenance +
                  R"(,"value":{"accountId":"acct-1","accountType":"chatgpt","email":"a@b.c",)"
                  R"("planObservedAt":1800000000,"planSource":"usage_api","planStatus":"current",)"
                  R"("planType":"plus","userId":"user-1"}})");
    EXPECT_EQ(section(*snapshot, "quotas").dump(),
              "{" + provenance +
                  R"(,"value":[{"durationMinutes":300,"id":"primary","remainingPercent":75.0,)"
                  R"("resetsAt":1800003600,"role":"primary","usedPercent":25.0}]})");
    EXPECT_EQ(
        section(*snapshot, "credits").dump(),
        "{" + provenance +
            R"(,"value":{"available":true,"balance":12.5,"resetAvailable":1,)"
            R"("resetCreditDetailsObservedAt":1800000000,"resetCreditDetailsStatus":"current",)"
            R"("resetCredits":[{"neverExpires":true,"resetType":"full","status":"available",)"
            R"("title":"Reset"}],"unlimited":false}})");
    EXPECT_EQ(
        section(*snapshot, "tokenUsage").dump(),
        R"({"provenance":{"observedAt":1800000000,"quality":"authoritative","scope":"account",)"
        R"("source":{"other":"profile_api"}},"value":{"daily":[{"startDate":"2026-01-02","tokens":20},)"
        R"({"startDate":"2026-01-03","tokens":30}],"history":{"earliest_date":"2026-01-02",)"
        R"("kind":"account_buckets"},"lifetime":50,"peakDaily":30}})");
    EXPECT_EQ(section(*snapshot, "tokenUsageStatus").dump(),
              R"({"available":true,"lastSuccessAt":1800000000})");
    EXPECT_TRUE(section(*snapshot, "warnings").is_null());
    EXPECT_TRUE(provider.is_connected());

    // This returns the collected payload rather than the finished snapshot. The codexError key is
    // left out entirely when nothing went wrong, so callers must test for its presence.
    auto payload = provider.raw_request("usage.refresh", Json(nullptr));
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->at("collectedAt"), k_t0);
    EXPECT_FALSE(payload->contains("codexError"));
    EXPECT_EQ(payload->at("accountUsageSource"), "profile_api");
    auto usage = provider.raw_request("account.usage.read", Json::object());
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(usage->at("source"), "profile_api");
}

TEST(CodexProvider, SnapshotCacheFreshnessAndStaleness) {
    Harness h(chatgpt_scenario());
    auto provider = h.provider();
    ASSERT_TRUE(provider.refresh("default").has_value());
    // A collection reads the rate limits once, so this count shows whether a call collected anew
    // or was served from the cache.
    auto rate_reads = [&] {
        return h.app->requests_of("account/rateLimits/read").size();
    };
    ASSERT_EQ(rate_reads(), 1u);

    // At 29.9 seconds the copy is still just inside the 30 second limit, so it is returned with
    // its original collection time.
    h.clock.advance(std::chrono::milliseconds(29'900));
    auto served = provider.snapshot("default");
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->collected_at, k_t0);
    EXPECT_EQ(rate_reads(), 1u);

    h.clock.advance(std::chrono::milliseconds(100)); // 30.0 s: too old for a plain read
    // At the same age the result depends on the flag: false still returns the copy at exactly 30
    // seconds, while true applies the limit and returns nothing.
    EXPECT_TRUE(provider.read_cached_codex_snapshot(false).has_value());
    EXPECT_FALSE(provider.read_cached_codex_snapshot(true).has_value());

    // 90 s after collection the copy is served unchanged; from 91 s it carries the warning once.
    h.clock.advance(std::chrono::seconds(60));
    auto at90 = provider.cached_snapshot("default");
    EXPECT_TRUE(at90->warnings.empty());
    h.clock.advance(std::chrono::seconds(1));
    // The second pass shows that the warning is put on the returned copy and not stored, otherwise
    // it would appear twice. The collection time stays that of the original data.
    for (int i = 0; i < 2; ++i) {
        auto stale = provider.cached_snapshot("default");
        ASSERT_TRUE(stale.has_value());
        EXPECT_EQ(stale->collected_at, k_t0);
        EXPECT_EQ(stale->warnings,
                  std::vector<std::string>{
                      "Cached snapshot is out of date; waiting for the next refresh."});
        // A stale copy also reports its token usage as unavailable, although the collection itself
        // succeeded.
        EXPECT_FALSE(stale->token_usage_status->available);
    }
    // Reading the cached copy, however old it got here, has not led to another collection.
    EXPECT_EQ(rate_reads(), 1u);
}

TEST(CodexProvider, ChangedIdentityDropsTheCache) {
    auto scenario = chatgpt_scenario();
    // A collection reads the login twice; the third read (the cache check) sees another user.
    scenario["getAuthStatus"] =
        Json::array({auth_reply("acct-1", "user-1"), auth_reply("acct-1", "user-1"),
                     auth_reply("acct-1", "user-2")});
    Harness h(scenario);
    auto provider = h.provider();
    ASSERT_TRUE(provider.refresh("default").has_value());
    // Checked beforehand so that the empty fields below really show a reset and not values that
    // were missing from the start.
    ASSERT_TRUE(provider.state().account_usage.has_value());
    // The account id is still acct-1 and only the user differs, so the whole identity has to match
    // for the cache to be used. On a mismatch the snapshot, identity, usage and plan are cleared
    // together, which keeps one user's data from appearing under another.
    EXPECT_FALSE(provider.read_cached_codex_snapshot(false).has_value());
    EXPECT_FALSE(provider.state().cached.has_value());
    EXPECT_FALSE(provider.state().identity.has_value());
    EXPECT_FALSE(provider.state().account_usage.has_value());
    EXPECT_FALSE(provider.state().plan_type.has_value());
    // The next plain read collects again, for the new user.
    ASSERT_TRUE(provider.snapshot("default").has_value());
    EXPECT_EQ(provider.state().identity, (ChatGptIdentity{"acct-1", "user-2"}));
}

TEST(CodexProvider, ApiKeyLoginFallsBackToLocalFiles) {
    auto scenario = chatgpt_scenario();
    // The login works but carries no ChatGPT token, so the profile service can't be asked.
    scenario["getAuthStatus"] =
        Json::array({Json{{"result", {{"authMethod", "apikey"}, {"authToken", nullptr}}}}});
    Harness h(scenario);
    auto provider = h.provider();
    auto snapshot = provider.refresh("default");
    ASSERT_TRUE(snapshot.has_value());
    // Only the token usage is reported. The missing login file, which the default auth_file stands
    // for, adds no second warning.
    EXPECT_EQ(snapshot->warnings,
              std::vector<std::string>{"profile token usage: provider operation failed: Sign in "
                                       "with a ChatGPT account to read profile token usage"});
    // Live rate limits still come from the app-server, but without an identity the reset
    // details are not remembered and the snapshot is never served from the cache.
    EXPECT_EQ(section(*snapshot, "quotas").at("provenance").at("source"), "app_server");
    EXPECT_FALSE(provider.read_cached_codex_snapshot(false).has_value());
}

TEST(CodexProvider, UnknownInstanceDoesNothing) {
    Harness h(chatgpt_scenario());
    auto provider = h.provider();
    // Instance ids are compared exactly: "Default" is refused because of its capital letter.
    for (const char* instance : {"work", "Default"}) {
        auto result = provider.snapshot(instance);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(engine::display_provider_error(result.error()),
                  std::string("provider is unavailable: Codex instance ") + instance +
                      " was not discovered");
    }
    // The id is checked before anything is started, so a wrong one costs no child process.
    EXPECT_EQ(h.starts, 0);
}

TEST(CodexProvider, Descriptor) {
    Harness h(chatgpt_scenario());
    auto provider = h.provider();
    EXPECT_EQ(
        engine::write_provider_descriptor(provider.descriptor()).dump(),
        R"({"available":true,"capabilities":["account.read","usage.quotas","usage.credits",)"
        R"("usage.tokens","usage.tokens.history","tasks.list","tasks.read","diagnostics.read"],)"
        R"("displayName":"Codex","id":"codex","instances":[{"available":true,)"
        R"("detail":"/opt/codex/bin/codex","displayName":"Default","id":"default"}]})");
    // Without an installation the default instance is still listed, but it has no path and the
    // provider is marked unavailable. Describing it relies on the probe, so the start counter
    // stays at zero.
    Harness none(std::nullopt);
    auto empty = none.provider();
    auto descriptor = empty.descriptor();
    EXPECT_FALSE(descriptor.available);
    EXPECT_FALSE(descriptor.instances.at(0).detail.has_value());
    EXPECT_EQ(none.starts, 0);
}

TEST(CodexProvider, RawRequests) {
    Harness h(chatgpt_scenario());
    auto provider = h.provider();
    struct Case {
        const char* method;
        const char* params;
        const char* expected; // result JSON, or "error:" + display text
        const char* sent;     // the request the app-server received, or ""
    };
    // A whole limit is clamped to 1 through 200, so 0 becomes 1 and 500 becomes 200. A negative
    // number, 5.0, a string or params that are no object give the default of 50. A threadId must
    // be a string but may be empty, and includeTurns defaults to false. For codex.raw a blank
    // method counts as missing; any other name must match a permitted one exactly, so a leading
    // space is enough to refuse it.
    const Case cases[] = {
        {"threads.list", R"({"limit":0})", R"({"data":[]})",
         R"({"limit":1,"sortDirection":"desc","sortKey":"updated_at","sourceKinds":["cli","vscode","exec","appServer","subAgent","subAgentThreadSpawn"],"useStateDbOnly":true})"},
        {"threads.list", R"({"limit":500})", R"({"data":[]})", "limit:200"},
        {"threads.list", R"({"limit":-1})", R"({"data":[]})", "limit:50"},
        {"threads.list", R"({"limit":5.0})", R"({"data":[]})", "limit:50"},
        {"threads.list", R"({"limit":"7"})", R"({"data":[]})", "limit:50"},
        {"threads.list", R"([7])", R"({"data":[]})", "limit:50"},
        {"threads.read", R"({"threadId":""})", R"({"thread":{"id":"t"}})",
         R"({"includeTurns":false,"threadId":""})"},
        {"threads.read", R"({"threadId":"t1","includeTurns":true})", R"({"thread":{"id":"t"}})",
         R"({"includeTurns":true,"threadId":"t1"})"},
        {"threads.read", R"({"threadId":5})",
         "error:provider returned invalid data: threads.read requires threadId", ""},
        {"codex.raw", R"({"method":"  "})",
         "error:provider returned invalid data: codex.raw requires method", ""},
        {"codex.raw", R"({"params":{}})",
         "error:provider returned invalid data: codex.raw requires method", ""},
        {"codex.raw", R"({"method":"thread/list","params":{"limit":3}})", R"({"data":[]})",
         R"({"limit":3})"},
        {"codex.raw", R"({"method":"getAuthStatus","params":{"includeToken":true}})",
         "error:provider capability is not supported: getAuthStatus", ""},
        {"codex.raw", R"({"method":"thread/start"})",
         "error:provider capability is not supported: thread/start", ""},
        {"codex.raw", R"({"method":" thread/list"})",
         "error:provider capability is not supported:  thread/list", ""},
        {"Threads.list", "null", "error:provider capability is not supported: Threads.list", ""},
    };
    for (const auto& c : cases) {
        // Taken before the call, so the checks below can tell a request that was sent from one
        // that was refused beforehand.
        auto before = h.app->requests().size();
        auto result = provider.raw_request(c.method, Json::parse(c.params));
        std::string got =
            result ? result->dump() : "error:" + engine::display_provider_error(result.error());
        EXPECT_EQ(got, c.expected) << c.method << " " << c.params;
        auto requests = h.app->requests();
        std::string sent(c.sent);
        if (sent.empty()) {
            // A refused call must not reach the app-server at all.
            EXPECT_EQ(requests.size(), before) << c.method << " " << c.params;
        } else {
            // The growth is not fixed at one, because the first case also starts the client and
            // its "initialize" request is recorded too. The request under test is the last one.
            ASSERT_GT(requests.size(), before) << c.method << " " << c.params;
            const Json& params = requests.back().at("params");
            // Entries of this form check just the limit and ignore the other parameters. Skipping
            // the six characters of the prefix turns "limit:200" into 200.
            if (sent.rfind("limit:", 0) == 0) {
                EXPECT_EQ(params.at("limit"), std::stoi(sent.substr(6))) << c.params;
            } else {
                EXPECT_EQ(params.dump(), sent) << c.params;
            }
        }
    }

    auto allowed = provider.raw_request("codex.raw", Json{{"method", "account/rateLimits/read"}});
    ASSERT_TRUE(allowed.has_value());
    // When the caller gives no params, the forwarded request has no such key, rather than a null
    // value.
    EXPECT_FALSE(h.app->requests_of("account/rateLimits/read").back().contains("params"));

    // An app-server error answer is reported and keeps the client.
    auto scenario = chatgpt_scenario();
    scenario["account/read"] = Json::array({Json{{"error", {{"message", "denied"}}}}});
    Harness failing(scenario);
    auto other = failing.provider();
    auto refused = other.raw_request("account.read", Json(nullptr));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(engine::display_provider_error(refused.error()), "provider operation failed: denied");
    // An error answer shows that the child still runs, so the client is kept and one start is
    // enough.
    EXPECT_TRUE(other.is_connected());
    EXPECT_EQ(failing.starts, 1);
}

TEST(CodexProvider, DeadAppServerIsReplacedAndFailuresDropTheClient) {
    auto scenario = chatgpt_scenario();
    // The first list call makes the child exit without an answer, and the second one, sent to its
    // successor, succeeds.
    scenario["thread/list"] = Json::array({Json{{"exit", true}}, Json{{"result", {{"data", 1}}}}});
    Harness h(scenario);
    auto provider = h.provider();
    auto first = provider.raw_request("threads.list", Json(nullptr));
    ASSERT_FALSE(first.has_value());
    // The failed call is reported to the caller and not repeated: the start count stays at 1 until
    // the next request.
    EXPECT_EQ(first.error().kind, engine::ProviderErrorKind::Operation);
    EXPECT_FALSE(provider.is_connected());
    EXPECT_EQ(h.starts, 1);

    // The next request starts a new child; its first request after "initialize" has id 2.
    auto second = provider.raw_request("threads.list", Json(nullptr));
    ASSERT_TRUE(second.has_value()) << engine::display_provider_error(second.error());
    EXPECT_EQ(h.starts, 2);
    EXPECT_EQ(h.app->requests_of("thread/list").back().at("id"), 2);
}

TEST(CodexProviderState, PlanIsRememberedFor900Seconds) {
    CodexProviderState state;
    const ChatGptIdentity alice{"acct-1", "user-a"};
    // The identity is set first because a plan is only remembered for a known one. The content of
    // the usage is not examined here, only whether it is kept.
    update_account_identity(state, alice, Json{{"n", 1}}, k_t0);
    Json account = Json{{"account", {{"type", "chatgpt"}}}};
    // The plan is written into the given account object and also stored in the state together with
    // its time.
    record_plan_info(state, account, "plus", k_t0);
    EXPECT_EQ(
        account.dump(),
        R"({"account":{"planObservedAt":1800000000,"planSource":"usage_api","planStatus":"current","planType":"plus","type":"chatgpt"}})");

    Json later = Json::object();
    // No new plan arrives, and exactly 900 seconds is still within the limit. The stored plan is
    // used with its original time and marked as cached; the missing account object is created.
    record_plan_info(state, later, std::nullopt, k_t0 + 900);
    EXPECT_EQ(
        later.dump(),
        R"({"account":{"planObservedAt":1800000000,"planSource":"usage_api","planStatus":"cached","planType":"plus"}})");
    // One second past the limit the plan is forgotten. The same object is passed again, so the
    // cached values must be overwritten and not merely left alone.
    record_plan_info(state, later, std::nullopt, k_t0 + 901);
    EXPECT_EQ(
        later.dump(),
        R"({"account":{"planObservedAt":null,"planSource":"unavailable","planStatus":"unavailable","planType":"unknown"}})");
    EXPECT_FALSE(state.plan_type.has_value());

    // Same identity without new usage keeps the old usage and its time; a new identity clears.
    update_account_identity(state, alice, std::nullopt, k_t0 + 5);
    // The time belongs to the usage it came with, so it stays at k_t0 instead of moving to the
    // time of this update.
    EXPECT_EQ(state.account_usage_at, k_t0);
    // Another user under the same account id counts as a new identity.
    update_account_identity(state, ChatGptIdentity{"acct-1", "user-b"}, std::nullopt, k_t0 + 6);
    EXPECT_FALSE(state.account_usage.has_value());

    // A plan without an identity is not remembered.
    CodexProviderState anonymous;
    Json none = Json::object();
    // A plan is at hand, yet the account still says "unknown": without an identity it is neither
    // stored nor shown.
    record_plan_info(anonymous, none, "plus", k_t0);
    EXPECT_EQ(none.at("account").at("planType"), "unknown");
    EXPECT_FALSE(anonymous.plan_type.has_value());
}

TEST(CodexSnapshot, BuiltFromPayload) {
    // Several fields have a wrong type or range: a negative time and total, a numeric email and a
    // fractional token count. Each is left out of the snapshot without spoiling the sections
    // around it.
    auto payload = Json::parse(R"({
        "account":{"account":{"type":"chatgpt","planObservedAt":-1,"email":5}},
        "accountSource":"local_auth",
        "accountUsage":{"dailyUsageBuckets":[{"startDate":"2026-01-02","tokens":1.5}],"summary":{"lifetimeTokens":-3}},
        "accountUsageAvailable":false,
        "accountUsageLastSuccessAt":1799999000,
        "accountUsageSource":"profile_api",
        "codexError":"a; b",
        "rateLimits":{"rateLimits":{"limitId":"x","credits":{"balance":3}},"rateLimitsByLimitId":{}},
        "rateLimitsSource":"other"})");
    auto snapshot = build_codex_snapshot(payload, k_t0);
    // The unfamiliar source "other" is wrapped in an object and rated as derived. The credits
    // accept a plain number, so 3 becomes 3.0, and with no window in the limits there is no quotas
    // section. Token usage keeps its last success, 1799999000, as its observation time even though
    // it is marked unavailable now. The error text stays one warning and is not split at "; ".
    EXPECT_EQ(
        dump(snapshot),
        R"({"account":{"provenance":{"observedAt":1800000000,"quality":"authoritative","scope":"account","source":"local_auth"},)"
        R"("value":{"accountType":"chatgpt"}},"collectedAt":1800000000,)"
        R"("credits":{"provenance":{"observedAt":1800000000,"quality":"derived","scope":"account","source":{"other":"other"}},)"
        R"("value":{"balance":3.0}},"displayName":"Codex","instanceId":"default","providerId":"codex",)"
        R"("tokenUsage":{"provenance":{"observedAt":1799999000,"quality":"authoritative","scope":"account","source":{"other":"profile_api"}},)"
        R"("value":{"daily":[],"history":{"kind":"account_buckets"}}},)"
        R"("tokenUsageStatus":{"available":false,"lastSuccessAt":1799999000},"warnings":["a; b"]})");
}
