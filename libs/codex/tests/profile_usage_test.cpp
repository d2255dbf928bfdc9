/*
 * Checks how account token statistics and the plan type are fetched over HTTPS, parsed and turned
 * into values or error texts. The parsing and naming functions run straight against tables of
 * cases, while the client talks to a loopback Backend that plays back scripted answers per path
 * and keeps the headers it received. The collection tests add a ScriptedAppServer for the login,
 * so both partners of collect_profile_usage follow a script. Answers must be in place before the
 * first request, and the number of calls per path then shows whether a request was repeated, held
 * back or sent once.
 */
#include <quenfold/codex/profile_usage.hpp>
#include <quenfold/testing/https_server.hpp>
#include <quenfold/version.hpp>

#include "scripted_app_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>

using quenfold::codex::Json;
using namespace quenfold::codex;
using quenfold::codex::testing::auth_reply;
using quenfold::codex::testing::ScriptedAppServer;

namespace {

// The days are listed newest first on purpose for the parser: the expected profile has 2026-01-02
// before 2026-01-03, so it must sort them.
const char* k_profile_body =
    R"({"stats":{"daily_usage_buckets":[{"start_date":"2026-01-03","tokens":30},)"
    R"({"start_date":"2026-01-02","tokens":20}],"lifetime_tokens":50,"peak_daily_tokens":30}})";

// Combines the test server's address with its CA file, since the client speaks HTTPS to it. The
// 250 ms delay is also the lower bound that the retry test measures, so the two have to change
// together.
ProfileUsageOptions loopback(const quenfold::testing::HttpsServer& server) {
    ProfileUsageOptions options;
    options.base_url = server.base_url();
    options.ca_file = server.ca_file();
    options.retry_delay = std::chrono::milliseconds(250);
    return options;
}

// Serves a list of (status, body) answers per path in turn; the last one repeats.
struct Backend {
    // Handlers run on the server's threads while the test counts calls from its own, so the
    // handler and calls() both take this lock before touching the maps.
    std::mutex mutex;
    // Keyed by request path. A path without answers gets a 404 with an empty JSON object.
    std::map<std::string, std::vector<std::pair<int, std::string>>> answers;
    // Holds the headers of each request in order of arrival; the length of a list also selects the
    // next answer.
    std::map<std::string, std::vector<httplib::Headers>> seen;
    // Last, so it stops and waits for its handlers before the members they use go.
    quenfold::testing::HttpsServer server;

    Backend() {
        auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            auto& calls = seen[request.path];
            // The request is recorded before its answer is chosen, so calls.size() is at least 1
            // below and subtracting 1 from the smaller size can't wrap around.
            calls.push_back(request.headers);
            auto& list = answers[request.path];
            // Call n takes index min(n, size) - 1. With two answers, calls 1, 2 and 3 use indexes
            // 0, 1 and 1.
            auto [status, body] = list.empty() ? std::pair(404, std::string("{}"))
                                               : list[std::min(calls.size(), list.size()) - 1];
            response.status = status;
            response.set_content(body, "application/json");
        };
        // Both paths share one handler, which keeps their counts and answers apart by
        // request.path.
        server.server().Get(std::string(ProfileUsageClient::k_profile_path), handler);
        server.server().Get(std::string(ProfileUsageClient::k_usage_path), handler);
    }

    // A path that was not requested yet gets an empty list from operator[] and so counts as 0.
    std::size_t calls(std::string_view path) {
        std::lock_guard lock(mutex);
        return seen[std::string(path)].size();
    }
};

const ChatGptAuth k_auth{"token-1", "acct-1", "user-1"};

} // namespace

TEST(ProfileUsage, NormalizePlanType) {
    struct Case {
        std::optional<std::string> input;
        std::optional<std::string> expected;
    };
    // Blank text and the words null, <nil> and unknown count as no plan, whatever their case here.
    // Trimming covers the no-break space U+00A0 and the ideographic space U+3000, but lowering
    // touches ASCII letters only, so the capital U+00C9 stays as it is.
    const Case cases[] = {
        {std::nullopt, std::nullopt}, {"  ", std::nullopt},           {"Null", std::nullopt},
        {"<NIL>", std::nullopt},      {"UNKNOWN", std::nullopt},      {"Team ", "team"},
        {"\u00a0Plus\u3000", "plus"}, {"\u00c9quipe", "\u00c9quipe"}, {"pro-Lite", "pro-lite"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_plan_type(c.input), c.expected) << c.input.value_or("<none>");
    }
}

TEST(ProfileUsage, ProfileBodyValidation) {
    struct Case {
        const char* body;
        const char* expected; // the profile JSON, or the error text
    };
    // A blank stats_error is not an error, while "busy" gets a text of its own. The same day twice
    // with equal counts collapses into one bucket, but 1 against 2 rejects the whole body. Missing
    // totals become null; a total of 12.5, or 9223372036854775808, which is one above the signed
    // 64-bit maximum, is invalid.
    const Case cases[] = {
        {k_profile_body,
         R"({"dailyUsageBuckets":[{"startDate":"2026-01-02","tokens":20},{"startDate":"2026-01-03","tokens":30}],)"
         R"("source":"profile_api","summary":{"lifetimeTokens":50,"peakDailyTokens":30}})"},
        {R"({"metadata":{"stats_error":"  "},"stats":{"daily_usage_buckets":[{"start_date":"2026-01-02","tokens":1},{"start_date":"2026-01-02","tokens":1}]}})",
         R"({"dailyUsageBuckets":[{"startDate":"2026-01-02","tokens":1}],"source":"profile_api",)"
         R"("summary":{"lifetimeTokens":null,"peakDailyTokens":null}})"},
        {R"({"metadata":{"stats_error":"busy"},"stats":{"daily_usage_buckets":[]}})",
         "Profile service temporarily could not load token statistics"},
        {R"({"stats":{}})", "Profile token statistics are unavailable or invalid"},
        {R"({"stats":{"daily_usage_buckets":{}}})",
         "Profile token statistics are unavailable or invalid"},
        {R"({"stats":{"daily_usage_buckets":[{"start_date":"2026-01-02","tokens":1},{"start_date":"2026-01-02","tokens":2}]}})",
         "Profile token statistics are unavailable or invalid"},
        {R"({"stats":{"daily_usage_buckets":[],"lifetime_tokens":12.5}})",
         "Profile token statistics are unavailable or invalid"},
        {R"({"stats":{"daily_usage_buckets":[],"peak_daily_tokens":9223372036854775808}})",
         "Profile token statistics are unavailable or invalid"},
    };
    for (const auto& c : cases) {
        auto result = parse_profile_usage(Json::parse(c.body));
        // Success and failure are reduced to one string, so a single column of the table can hold
        // either.
        EXPECT_EQ(result ? result->dump() : result.error().display(), c.expected) << c.body;
    }
    // Day keys must read back exactly; counts must be whole and non-negative.
    for (const char* bucket :
         {R"({"start_date":"2026-1-02","tokens":1})", R"({"start_date":" 2026-01-02","tokens":1})",
          R"({"start_date":"2026-02-29","tokens":1})",
          R"({"start_date":"2026-01-02","tokens":5.0})",
          R"({"start_date":"2026-01-02","tokens":-1})", R"({"start_date":20260102,"tokens":1})",
          R"("2026-01-02")"}) {
        // Each bucket is placed in an otherwise valid body, so the bucket alone causes the
        // failure. 2026 has no 29 February, "2026-1-02" lacks a digit, and 5.0 is refused because
        // JSON stores it as a floating-point number although its value is whole.
        auto body =
            Json::parse(R"({"stats":{"daily_usage_buckets":[)" + std::string(bucket) + "]}}");
        EXPECT_FALSE(parse_profile_usage(body).has_value()) << bucket;
    }
    // Both values sit on the edge of what is accepted: 2024 is a leap year, and the count is the
    // largest signed 64-bit integer.
    auto leap = Json::parse(
        R"({"stats":{"daily_usage_buckets":[{"start_date":"2024-02-29","tokens":9223372036854775807}]}})");
    EXPECT_TRUE(parse_profile_usage(leap).has_value());
}

TEST(ProfileUsage, ErrorTexts) {
    struct Case {
        ProfileUsageError error;
        const char* text;
        bool transient;
    };
    // Timeouts, connection failures and broken transfers are transient, as is status 599, which
    // has no standard reason phrase and so gets a placeholder. The 4xx answers and an unusable
    // plan are not. The status is 0 for the kinds whose text doesn't mention it.
    const Case cases[] = {
        {{ProfileUsageErrorKind::HttpStatus, 404},
         "Account request failed (HTTP 404 Not Found)",
         false},
        {{ProfileUsageErrorKind::HttpStatus, 599},
         "Account request failed (HTTP 599 <unknown status code>)",
         true},
        {{ProfileUsageErrorKind::HttpStatus, 401},
         "Account request failed (HTTP 401 Unauthorized)",
         false},
        {{ProfileUsageErrorKind::Timeout, 0}, "Account request timed out", true},
        {{ProfileUsageErrorKind::Connect, 0}, "Account request could not connect", true},
        {{ProfileUsageErrorKind::Transport, 0}, "Account response transport failed", true},
        {{ProfileUsageErrorKind::PlanUnavailable, 0},
         "Current subscription plan is unavailable or invalid",
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.text);
        EXPECT_EQ(is_transient(c.error), c.transient) << c.text;
    }
}

TEST(ProfileUsage, RequestHeadersAndOneRetryAfter503) {
    Backend backend;
    // The first request meets the 503 and the second the 200, so a profile can come back only if
    // the client asked twice.
    backend.answers[std::string(ProfileUsageClient::k_profile_path)] = {{503, "{}"},
                                                                        {200, k_profile_body}};
    ProfileUsageClient client(loopback(backend.server));
    auto start = std::chrono::steady_clock::now();
    auto profile = client.fetch_profile_usage_with_retry(k_auth);
    ASSERT_TRUE(profile.has_value()) << profile.error().display();
    // The whole call has to last at least the retry delay set in loopback(). A steady clock keeps
    // changes of the system time out of the measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(profile->at("summary").at("lifetimeTokens"), 50);

    // Index 0 is the request that was answered with 503, so these are the headers of the first
    // attempt.
    const auto& headers = backend.seen[std::string(ProfileUsageClient::k_profile_path)].at(0);
    EXPECT_EQ(headers.find("Authorization")->second, "Bearer token-1");
    EXPECT_EQ(headers.find("ChatGPT-Account-ID")->second, "acct-1");
    EXPECT_EQ(headers.find("Accept")->second, "application/json");
    EXPECT_EQ(headers.find("User-Agent")->second, quenfold::k_user_agent);

    // Two 503s: the second answer stands.
    Backend failing;
    // A single answer repeats without end, so another attempt would also see 503; the count of 2
    // below shows that the client stops after one retry.
    failing.answers[std::string(ProfileUsageClient::k_profile_path)] = {{503, "{}"}};
    ProfileUsageClient failing_client(loopback(failing.server));
    auto error = failing_client.fetch_profile_usage_with_retry(k_auth);
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error().display(), "Account request failed (HTTP 503 Service Unavailable)");
    EXPECT_EQ(failing.calls(ProfileUsageClient::k_profile_path), 2u);
}

TEST(ProfileUsage, PlanFetch) {
    struct Case {
        const char* body;
        const char* expected;
    };
    // A usable plan is normalized, so " Plus " becomes "plus". Valid JSON without a usable plan
    // gives the plan error, whereas a body that can't be parsed gives the same text as invalid
    // profile data.
    const Case cases[] = {
        {R"({"plan_type":" Plus "})", "plus"},
        {R"({"plan_type":"UNKNOWN"})", "Current subscription plan is unavailable or invalid"},
        {R"({"plan_type":""})", "Current subscription plan is unavailable or invalid"},
        {R"({"plan_type":null})", "Current subscription plan is unavailable or invalid"},
        {R"({})", "Current subscription plan is unavailable or invalid"},
        {R"(not json)", "Profile token statistics are unavailable or invalid"},
    };
    for (const auto& c : cases) {
        Backend backend;
        backend.answers[std::string(ProfileUsageClient::k_usage_path)] = {{200, c.body}};
        ProfileUsageClient client(loopback(backend.server));
        auto plan = client.fetch_usage_plan(k_auth);
        EXPECT_EQ(plan ? *plan : plan.error().display(), c.expected) << c.body;
        // The backend is new for each case, so the count starts at zero. A 200 answer with
        // unusable content must not lead to a second request.
        EXPECT_EQ(backend.calls(ProfileUsageClient::k_usage_path), 1u) << c.body;
    }
}

TEST(ProfileUsage, BodyCapAndHeaderCheck) {
    // 4 MiB, or 4194304 bytes, is the largest body the client is expected to accept.
    constexpr std::size_t k_cap = 4 * 1024 * 1024;
    std::string head = R"({"plan_type":"pro","pad":")";
    // The padding leaves room for the two closing characters, a quote and a brace, so the body is
    // valid JSON of exactly k_cap bytes.
    std::string exact = head + std::string(k_cap - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(exact.size(), k_cap);
    // The second body differs only by a trailing space, which JSON permits. Its failure therefore
    // comes from being one byte over the cap and not from its content.
    for (const auto& [body, expected] :
         {std::pair(exact, std::string("pro")),
          std::pair(exact + " ",
                    std::string("Profile token statistics are unavailable or invalid"))}) {
        Backend backend;
        backend.answers[std::string(ProfileUsageClient::k_usage_path)] = {{200, body}};
        ProfileUsageClient client(loopback(backend.server));
        auto plan = client.fetch_usage_plan(k_auth);
        EXPECT_EQ(plan ? *plan : plan.error().display(), expected);
    }

    // An account id from the token with a line break never reaches the wire.
    Backend backend;
    backend.answers[std::string(ProfileUsageClient::k_usage_path)] = {
        {200, R"({"plan_type":"pro"})"}};
    ProfileUsageClient client(loopback(backend.server));
    auto refused = client.get_json({"token", "acct\r\nX-Injected: 1", "user"},
                                   ProfileUsageClient::k_usage_path);
    ASSERT_FALSE(refused.has_value());
    // The refusal has the kind Transport although no connection was needed. The backend would have
    // answered 200, so the zero count below confirms that the request stopped inside the client.
    EXPECT_EQ(refused.error().kind, ProfileUsageErrorKind::Transport);
    EXPECT_EQ(backend.calls(ProfileUsageClient::k_usage_path), 0u);
}

TEST(ProfileUsage, BaseUrlOverrideOnlyForLoopbackHttps) {
    struct Case {
        const char* value;
        const char* expected;
    };
    const Case cases[] = {
        {"https://127.0.0.1:8443/", "https://127.0.0.1:8443"},
        {"https://localhost:9000", "https://localhost:9000"},
        {"https://evil.example.com", "https://chatgpt.com"},
        {"http://127.0.0.1:8080", "https://chatgpt.com"},
        {"https://127.0.0.1.evil.example.com", "https://chatgpt.com"},
        {"https://user@127.0.0.1", "https://chatgpt.com"},
        {"", "https://chatgpt.com"},
    };
    for (const auto& c : cases) {
        quenfold::common::Environment env;
        env.set("QUENFOLD_CHATGPT_BASE_URL", c.value);
        EXPECT_EQ(profile_usage_options_from_env(env).base_url, c.expected) << c.value;
    }
}

TEST(ProfileUsage, CollectRenewsTheTokenAfter401OnlyForThePlan) {
    Backend backend;
    backend.answers[std::string(ProfileUsageClient::k_profile_path)] = {{200, k_profile_body}};
    // Only the plan request meets a 401. The client has to renew the login and ask for the plan
    // again, while the profile it already has is not fetched twice.
    backend.answers[std::string(ProfileUsageClient::k_usage_path)] = {
        {401, "{}"}, {200, R"({"plan_type":"Team"})"}};
    ScriptedAppServer app(Json{
        {"getAuthStatus",
         Json::array({auth_reply("acct-1", "user-1"), auth_reply("acct-1", "user-1", "2")})},
        {"account/read", Json::array({Json{{"result", {{"account", nullptr}}}}})},
    });
    auto client = app.start();
    ASSERT_TRUE(client.has_value()) << client.error().display();
    ProfileUsageClient http(loopback(backend.server));

    auto collection = collect_profile_usage(*client, http);
    ASSERT_TRUE(collection.has_value()) << collection.error().display();
    EXPECT_EQ(std::get<std::string>(collection->plan), "team");
    EXPECT_FALSE(collection->plan_error.has_value());
    EXPECT_FALSE(collection->profile_error.has_value());
    // The app-server reports a null account here, so the ids come from the login and the type is
    // still filled in.
    EXPECT_EQ(collection->account.dump(),
              R"({"account":{"accountId":"acct-1","type":"chatgpt","userId":"user-1"}})");
    EXPECT_EQ(backend.calls(ProfileUsageClient::k_profile_path), 1u);
    EXPECT_EQ(backend.calls(ProfileUsageClient::k_usage_path), 2u);

    auto auth_requests = app.requests_of("getAuthStatus");
    // The script holds two login replies but three reads take place, so the last reply serves the
    // third read as well. The second read is the one that asks for a new token.
    ASSERT_EQ(auth_requests.size(), 3u);
    EXPECT_EQ(auth_requests[0].at("params").dump(),
              R"({"includeToken":true,"refreshToken":false})");
    EXPECT_EQ(auth_requests[1].at("params").dump(), R"({"includeToken":true,"refreshToken":true})");
    // The renewed token is the one sent the second time.
    auto& usage_calls = backend.seen[std::string(ProfileUsageClient::k_usage_path)];
    EXPECT_EQ(usage_calls.at(1).find("Authorization")->second,
              "Bearer " + quenfold::codex::testing::chatgpt_token("acct-1", "user-1") + "2");
}

TEST(ProfileUsage, CollectFailsWhenTheAccountChanges) {
    Backend backend;
    backend.answers[std::string(ProfileUsageClient::k_profile_path)] = {{200, k_profile_body}};
    backend.answers[std::string(ProfileUsageClient::k_usage_path)] = {{403, "{}"}};
    // The login changes from acct-1 to acct-2 between two reads. The collection then fails as a
    // whole, even though the profile request had a good answer, because its parts could belong to
    // different accounts.
    ScriptedAppServer app(Json{
        {"getAuthStatus",
         Json::array({auth_reply("acct-1", "user-1"), auth_reply("acct-2", "user-1")})},
        {"account/read", Json::array({Json{{"error", {{"message", "nope"}}}}})},
    });
    auto client = app.start();
    ASSERT_TRUE(client.has_value());
    ProfileUsageClient http(loopback(backend.server));
    auto collection = collect_profile_usage(*client, http);
    ASSERT_FALSE(collection.has_value());
    EXPECT_EQ(collection.error(),
              CodexClientError::request("ChatGPT account changed during token refresh"));

    // Same account throughout: the plan error is reported, not failed.
    ScriptedAppServer steady(
        Json{{"getAuthStatus", Json::array({auth_reply("acct-1", "user-1")})}});
    auto steady_client = steady.start();
    ASSERT_TRUE(steady_client.has_value());
    // The client and backend are reused, and the only scripted plan answer is 403, so the plan
    // keeps failing. With an unchanged login that becomes text in plan_error, and the rest of the
    // collection survives.
    auto again = collect_profile_usage(*steady_client, http);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->plan_error.value_or(""),
              "subscription plan: Account request failed (HTTP 403 Forbidden)");
    EXPECT_EQ(again->account.dump(),
              R"({"account":{"accountId":"acct-1","type":"chatgpt","userId":"user-1"}})");
}
