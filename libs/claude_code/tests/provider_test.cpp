/*
 * Runs detection, the descriptor and snapshot collection against a shell script that stands in for
 * the tool and files laid out in a sandbox. detect() yields a state with the paths and the
 * executable found; the descriptor looks at the files behind that state, and collect() gathers
 * account, quotas and token usage, keeping the login status in the state between calls. The script
 * appends its arguments to a log, from which tests tell how often it ran and for what. The last
 * tests use the provider object, which makes the search itself when first needed.
 */
#include <gtest/gtest.h>

#include <quenfold/claude_code/provider.hpp>
#include <quenfold/claude_code/status_line.hpp>

#include "sandbox.hpp"

namespace quenfold::claude_code::test {
namespace {

using namespace std::chrono_literals;

struct Provider : ::testing::Test {
    Sandbox box;
    fs::path bin = box.dir.make_dir("bin");
    fs::path runs = box.dir.path() / "runs";
    fs::path settings = box.config / "settings.json";
    fs::path cache = box.config / "quenfold-status.json";

    // A stand-in `claude`: answers --version, prints `auth` for "auth status
    // --json" and exits with `code`; every run is counted.
    fs::path fake_claude(const std::string& auth, int code = 0, const fs::path& path = fs::path()) {
        // The answer is printed from a file, so it may hold quotes that would upset the shell. The
        // fakes of a test share that file: the latest call decides what they all print.
        auto auth_file = box.write(box.dir.path() / "auth.json", auth);
        // The log line comes first, so version probes are recorded as well. The version branch
        // prints nothing, which means that a probe passes on exit status 0 alone.
        return box.script(path.empty() ? bin / "claude" : path,
                          "echo \"$*\" >> '" + runs.native() + "'\n" +
                              "[ \"$1\" = --version ] && exit 0\n" + "cat '" + auth_file.native() +
                              "'\nexit " + std::to_string(code));
    }
    int auth_runs() const {
        // The script's first run creates the log, so no file means no run.
        if (!fs::exists(runs)) {
            return 0;
        }
        auto text = testing::read_file(runs);
        int count = 0;
        for (std::size_t at = 0; (at = text.find("auth status --json", at)) != std::string::npos;
             ++at) {
            ++count;
        }
        return count;
    }
    void write_cache(const Json& rate_limits) {
        // Captured 1000 seconds before the 1'800'000'000 that a snapshot reports as its collection
        // time, so the two can be told apart.
        box.write_json(cache, {{"schemaVersion", 1},
                               {"capturedAt", 1'799'999'000u},
                               {"captureCount", 2},
                               {"rateLimits", rate_limits}});
    }
    ClaudeCodeState detect() { return detect_claude_code(box.ctx); }
    // The state goes by reference because collection stores the login status in it. Passing the
    // same state again tests that reuse; a new detect() starts without it.
    engine::ProviderResult<engine::ProviderSnapshot> collect(ClaudeCodeState& state,
                                                             const std::string& id = "default") {
        return collect_claude_snapshot(box.ctx, state, id);
    }
};

TEST_F(Provider, DetectionSearchOrder) {
    box.ctx.env.set("PATH", "/nonexistent-a::relative:" + bin.native());
    fake_claude("{}");
    // A failing CLAUDE_BINARY is passed over; an empty one is ignored.
    auto failing = box.script(box.dir.path() / "failing/claude", "exit 1");
    box.ctx.env.set("CLAUDE_BINARY", failing.native());
    auto state = detect();
    EXPECT_EQ(state.claude_executable, bin / "claude");
    box.ctx.env.set("CLAUDE_BINARY", "");
    EXPECT_EQ(detect().claude_executable, bin / "claude");

    // Home locations come before PATH; a directory named claude is skipped.
    fs::create_directories(box.home / ".local/bin/claude");
    auto in_home = fake_claude("{}", 0, box.home / "bin/claude");
    EXPECT_EQ(detect().claude_executable, in_home);

    // A link to a working executable counts.
    fs::remove(in_home);
    fs::create_directories(box.dir.path() / "linked");
    fs::create_symlink(bin / "claude", box.dir.path() / "linked/claude");
    // The executable is reported by the link's own path, not by its target.
    box.ctx.env.set("CLAUDE_BINARY", (box.dir.path() / "linked/claude").native());
    EXPECT_EQ(detect().claude_executable, box.dir.path() / "linked/claude");

    EXPECT_EQ(state.stats_cache_path, box.config / "stats-cache.json");
    EXPECT_EQ(state.projects_dir, box.config / "projects");
    EXPECT_EQ(state.status_cache_path, cache);
    EXPECT_FALSE(state.session_usage_cache);
    EXPECT_FALSE(state.auth_status_cache);
}

TEST_F(Provider, EmptyAndRelativePathEntriesAreNotSearched) {
    // A working `claude` in the working directory must not be picked up.
    auto cwd = fs::current_path();
    // The working directory belongs to the whole process, so both searches run inside the change
    // and the checks wait until it is restored.
    fs::current_path(bin);
    fake_claude("{}");
    // A shell takes an empty entry and `.` for the current directory, which is bin here and does
    // hold a working claude.
    box.ctx.env.set("PATH", ":.:bin");
    auto state = detect();
    // Nor one under an empty home, which would be relative to it as well.
    fake_claude("{}", 0, bin / ".local/bin/claude");
    box.ctx.env.set("HOME", "");
    auto empty_home = detect();
    fs::current_path(cwd);
    EXPECT_EQ(state.claude_executable, std::nullopt);
    EXPECT_EQ(empty_home.claude_executable, std::nullopt);
}

TEST_F(Provider, HangingCandidateIsKilledAndTheNextTried) {
    // The script sleeps even for --version. At 200 ms its probe is cut short and the search moves
    // on to PATH, within the 2 s allowed and far from the script's own 5 s.
    box.ctx.probe_deadline = 200ms;
    auto hanging = box.script(box.dir.path() / "hang/claude", "sleep 5");
    box.ctx.env.set("CLAUDE_BINARY", hanging.native());
    box.ctx.env.set("PATH", bin.native());
    fake_claude("{}");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(detect().claude_executable, bin / "claude");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_FALSE(probe_claude_version(box.ctx, hanging));
}

TEST_F(Provider, DescriptorFollowsTheFiles) {
    // This state is kept while files appear, since the descriptor looks at the disk on each call.
    auto state = detect();
    auto descriptor = claude_descriptor(state);
    EXPECT_EQ(descriptor.id, "claude_code");
    EXPECT_EQ(descriptor.display_name, "Claude Code");
    EXPECT_FALSE(descriptor.available);
    EXPECT_EQ(descriptor.capabilities, std::vector<std::string>{"diagnostics.read"});
    ASSERT_EQ(descriptor.instances.size(), 1u);
    EXPECT_EQ(descriptor.instances[0],
              (engine::ProviderInstance{"default", "Default", false, std::nullopt}));

    // The projects directory brings the token capabilities and the cache those for account and
    // quotas, even though it holds no windows. For the detail, stats-cache.json comes before the
    // quota cache.
    fs::create_directories(box.config / "projects");
    write_cache(Json::object());
    descriptor = claude_descriptor(state);
    EXPECT_EQ(descriptor.capabilities,
              (std::vector<std::string>{"diagnostics.read", "usage.tokens", "usage.tokens.history",
                                        "account.read", "usage.quotas"}));
    EXPECT_EQ(descriptor.instances[0].detail, cache.native());

    box.write(box.config / "stats-cache.json", "{}");
    EXPECT_EQ(claude_descriptor(state).instances[0].detail,
              (box.config / "stats-cache.json").native());

    // With only the executable left, account.read remains, because the login status can still be
    // asked for. A new detect() is needed: the old state recorded no executable.
    fs::remove_all(box.config);
    box.ctx.env.set("PATH", bin.native());
    fake_claude("{}");
    state = detect();
    descriptor = claude_descriptor(state);
    EXPECT_TRUE(descriptor.available);
    EXPECT_EQ(descriptor.capabilities,
              (std::vector<std::string>{"diagnostics.read", "account.read"}));
    EXPECT_EQ(descriptor.instances[0],
              (engine::ProviderInstance{"default", "Default", true, (bin / "claude").native()}));
}

TEST_F(Provider, InstanceMustBeDefault) {
    // With a cache in place, the id is the only reason to fail. The comparison is exact, so
    // `Default` doesn't pass for `default`.
    write_cache(Json::object());
    auto state = detect();
    for (std::string id : {"Default", ""}) {
        auto result = collect(state, id);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
                  ProviderError::unavailable("Claude Code instance " + id + " was not discovered"));
    }
}

TEST_F(Provider, QuotaCacheAloneGivesQuotasAndAccount) {
    // 150 is capped at 100, leaving 0 remaining, and the null window is left out. With no login
    // status to go by, the account is derived from the presence of a window. The quotas carry the
    // capture time, the account the collection time.
    write_cache({{"five_hour", {{"used_percentage", 150.0}, {"resets_at", 1800003600u}}},
                 {"seven_day", nullptr}});
    auto state = detect();
    auto snapshot = collect(state);
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_EQ(engine::write_provider_snapshot(*snapshot), Json::parse(R"({
        "providerId": "claude_code", "instanceId": "default", "displayName": "Claude Code",
        "collectedAt": 1800000000,
        "account": {"provenance": {"source": "local_auth", "scope": "account",
                                   "quality": "derived", "observedAt": 1800000000},
                    "value": {"accountType": "claude.ai", "planType": "subscription"}},
        "quotas": {"provenance": {"source": {"other": "claude_status_line"}, "scope": "account",
                                  "quality": "authoritative", "observedAt": 1799999000},
                   "value": [{"id": "five_hour", "role": "primary", "usedPercent": 100.0,
                              "remainingPercent": 0.0, "resetsAt": 1800003600,
                              "durationMinutes": 300}]}})"));

    // A readable cache without windows is enough for success, though it gives neither quotas nor
    // account. Once the file is gone too, the same state has no source left and the call fails.
    write_cache(Json::object());
    snapshot = collect(state);
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(snapshot->quotas);
    EXPECT_FALSE(snapshot->account);

    fs::remove(cache);
    auto nothing = collect(state);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(),
              ProviderError::unavailable(
                  "Claude Code did not provide account, quota, or local usage data"));
}

TEST_F(Provider, RefreshIntervalIsRepaired) {
    write_cache(Json::object());
    auto state = detect();
    const std::string own = "'/x/app' capture-claude-status";
    // The command contains capture-claude-status, so its interval of 300 is set to 60. The repair
    // rewrites the whole file, and unrelated keys such as b come out sorted and indented too.
    box.write(settings, R"({"statusLine": {"refreshInterval": 300, "command": ")" + own +
                            R"(", "type": "command"}, "b": {"z": 1, "a": 2}})");
    ASSERT_TRUE(collect(state));
    EXPECT_EQ(testing::read_file(settings), "{\n  \"b\": {\n    \"a\": 2,\n    \"z\": 1\n  },\n"
                                            "  \"statusLine\": {\n    \"command\": \"" +
                                                own +
                                                "\",\n    \"refreshInterval\": 60,\n"
                                                "    \"type\": \"command\"\n  }\n}");
    // Being compact, these texts would change under any rewrite. An interval already at 60,
    // another command and a root that is no object leave the file alone.
    for (std::string untouched :
         {R"({"statusLine": {"refreshInterval": 60, "command": "x capture-claude-status"}})",
          R"({"statusLine": {"refreshInterval": 300, "command": "other"}})", R"([1])"}) {
        box.write(settings, untouched);
        ASSERT_TRUE(collect(state));
        EXPECT_EQ(testing::read_file(settings), untouched);
    }
    // 60.0 equals 60 in value but is read as a float, so it is still replaced by an integer.
    box.write(settings,
              R"({"statusLine": {"refreshInterval": 60.0, "command": "capture-claude-status"}})");
    ASSERT_TRUE(collect(state));
    EXPECT_TRUE(read_json(settings)["statusLine"]["refreshInterval"].is_number_unsigned());

    box.write(settings, "{oops");
    auto snapshot = collect(state);
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->warnings.size(), 1u);
    EXPECT_EQ(snapshot->warnings[0].rfind("provider returned invalid data: ", 0), 0u);
}

TEST_F(Provider, AccountFromTheLoginStatus) {
    struct Case {
        std::string auth;
        std::optional<engine::AccountInfo> account;
        engine::DataQuality quality = engine::DataQuality::Derived;
    };
    auto account = [](std::optional<std::string> type, std::optional<std::string> email,
                      std::optional<std::string> plan) {
        engine::AccountInfo info;
        info.account_type = std::move(type);
        info.email = std::move(email);
        info.plan_type = std::move(plan);
        return info;
    };
    // A blank email is skipped for the one nested in account, and the plan is trimmed from ` pro `
    // to `pro`. Only an explicit loggedIn false means no account; a missing field or a root that
    // is no object still gives claude_code. The quality is authoritative in the rows that name a
    // plan and derived in the others that give an account.
    const Case cases[] = {
        {R"({"loggedIn": true, "authMethod": "OAuth_Token", "email": "  ",
             "account": {"email": "me@example.com"}})",
         account("claude.ai", "me@example.com", std::nullopt)},
        {R"({"loggedIn": false})", std::nullopt},
        {R"({"authMethod": "api_key", "planType": " pro "})", account("api", std::nullopt, "pro"),
         engine::DataQuality::Authoritative},
        {R"({"subscription": {"type": "max"}, "user": {"email": "u@example.com"}})",
         account("claude_code", "u@example.com", "max"), engine::DataQuality::Authoritative},
        {"{}", account("claude_code", std::nullopt, std::nullopt)},
        {"[1]", account("claude_code", std::nullopt, std::nullopt)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.auth);
        auto built = build_claude_account(Json::parse(c.auth), std::nullopt, 5);
        ASSERT_EQ(built.has_value(), c.account.has_value());
        if (built) {
            EXPECT_EQ(built->value, *c.account);
            EXPECT_EQ(built->provenance.quality, c.quality);
            EXPECT_EQ(built->provenance.observed_at, 5u);
        }
    }
    // A window in the quota cache outweighs a logged-out status.
    ClaudeStatusCache quota_cache;
    quota_cache.rate_limits.seven_day = ClaudeRateLimitWindow{1, 1};
    auto with_cache = build_claude_account(Json::parse(R"({"loggedIn": false})"), quota_cache, 5);
    ASSERT_TRUE(with_cache);
    EXPECT_EQ(with_cache->value, account("claude.ai", std::nullopt, "subscription"));
}

TEST_F(Provider, LoginStatusRunsAtMostEveryFiveMinutes) {
    box.ctx.env.set("PATH", bin.native());
    fake_claude(R"({"loggedIn": true, "authMethod": "oauth"})");
    auto state = detect();
    auto first = collect(state);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->account->value.account_type, "claude.ai");
    // After 10 s the stored status is used; at 10 + 290 = 300 s it is exactly five minutes old and
    // the tool runs again, so the limit itself counts as expired.
    box.clock.advance(10s);
    ASSERT_TRUE(collect(state));
    EXPECT_EQ(auth_runs(), 1);
    box.clock.advance(290s);
    ASSERT_TRUE(collect(state));
    EXPECT_EQ(auth_runs(), 2);
}

TEST_F(Provider, LoginStatusFailuresWarnOnce) {
    box.ctx.env.set("PATH", bin.native());
    // A quota cache without windows keeps the collection from failing when the login status yields
    // nothing.
    write_cache(Json::object());
    struct Case {
        std::string output;
        int code;
        std::string warning; // empty: no warning
    };
    // Output that parses is used even with exit status 1; the status is reported for output like
    // `oops`. The size limit is 131072 bytes: 131073 blanks are refused, 131070 plus `{}` just
    // fit. In `{"a": }` the brace where a value belongs is the seventh character.
    const Case cases[] = {
        {"oops", 1, "provider operation failed: Claude auth status exited with exit status: 1"},
        {R"({"loggedIn": false, "authMethod": "none"})", 1, ""},
        {std::string(131073, ' '), 0,
         "provider returned invalid data: Claude auth status output is too large"},
        {std::string(131070, ' ') + "{}", 0, ""},
        {"{\"a\": }", 0,
         "provider returned invalid data: Invalid Claude auth status: expected value at line 1 "
         "column 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        fake_claude(c.output, c.code);
        // Each row needs a new state, or the login status kept from the row before would be used.
        auto state = detect();
        auto snapshot = collect(state);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->warnings, c.warning.empty() ? std::vector<std::string>{}
                                                        : std::vector<std::string>{c.warning});
        // With the same state and an unmoved clock, the failed attempt is remembered and its
        // warning isn't given again.
        snapshot = collect(state);
        ASSERT_TRUE(snapshot);
        EXPECT_TRUE(snapshot->warnings.empty());
    }

    box.ctx.auth_status_deadline = 200ms;
    // The version probe still succeeds at once, so the tool is found and only the status call
    // hangs.
    box.script(bin / "claude", "[ \"$1\" = --version ] && exit 0\nsleep 5");
    auto state = detect();
    auto snapshot = collect(state);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->warnings,
              std::vector<std::string>{"provider operation failed: Claude auth status timed out"});
}

TEST_F(Provider, ExecutableIsSearchedOnceByTheFirstOperationThatNeedsIt) {
    box.ctx.env.set("PATH", bin.native());
    fake_claude(R"({"authMethod": "api_key"})");
    // A collection searches, then asks for the login status.
    auto collecting = make_claude_code_provider(box.ctx);
    EXPECT_FALSE(fs::exists(runs)); // construction runs nothing
    auto snapshot = collecting->snapshot("default");
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_EQ(snapshot->account->value.account_type, "api");
    EXPECT_TRUE(collecting->descriptor().available);
    // The whole log is compared: the descriptor call after the snapshot reuses the executable
    // already found and adds no second probe.
    EXPECT_EQ(testing::read_file(runs), "--version\nauth status --json\n");

    fs::remove(runs);
    auto describing = make_claude_code_provider(box.ctx);
    EXPECT_TRUE(describing->descriptor().available);
    EXPECT_TRUE(describing->descriptor().available);
    // Two descriptors cost one probe, and neither asks for the login status.
    EXPECT_EQ(testing::read_file(runs), "--version\n");
}

TEST_F(Provider, WarningsFollowTheStepsWhileTheLoginStatusRunsBesideTheScan) {
    box.ctx.env.set("PATH", bin.native());
    // Four sources are broken, each in its own way: a login status that fails, settings that don't
    // parse, a stats file of 5 MiB and a quota cache that is a list. The one project line with 3
    // tokens is enough for the snapshot to succeed.
    fake_claude("oops", 1);
    box.write(settings, "{oops");
    auto stats = box.write(box.config / "stats-cache.json", std::string(5 * 1024 * 1024, ' '));
    box.write(box.config / "projects/p/s.jsonl",
              R"({"timestamp":"2026-01-01","usage":{"input_tokens":3}})");
    box.write(cache, "[]");
    auto provider = make_claude_code_provider(box.ctx);
    auto snapshot = provider->snapshot("default");
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    // Warnings keep the order settings, stats, login status, quota cache, which mustn't depend on
    // whether the script or the scan ends first.
    EXPECT_EQ(snapshot->warnings,
              (std::vector<std::string>{
                  "provider returned invalid data: key must be a string at line 1 column 2",
                  "provider returned invalid data: " + stats.native() + " is too large",
                  "provider operation failed: Claude auth status exited with exit status: 1",
                  "provider returned invalid data: Invalid Claude quota cache: invalid length 0, "
                  "expected struct ClaudeStatusCache with 7 elements"}));
    ASSERT_TRUE(snapshot->token_usage);
    EXPECT_EQ(snapshot->token_usage->value.daily,
              (std::vector<engine::DailyTokenBucket>{{"2026-01-01", 3}}));
    EXPECT_EQ(testing::read_file(runs), "--version\nauth status --json\n");
}

TEST_F(Provider, ProviderObjectAnswersAllThreeReads) {
    write_cache({{"seven_day", {{"used_percentage", 12.5}, {"resets_at", 9}}}});
    auto provider = make_claude_code_provider(box.ctx);
    auto snapshot = provider->snapshot("default");
    ASSERT_TRUE(snapshot);
    // The sandbox clock isn't moved between the reads, so even the collection times agree.
    EXPECT_EQ(provider->refresh("default"), snapshot);
    EXPECT_EQ(provider->cached_snapshot("default"), snapshot);
    // Successful reads don't make the provider connected, and a raw request is refused with an
    // error that names the method asked for.
    EXPECT_FALSE(provider->is_connected());
    auto raw = provider->raw_request("threads.list", Json::object());
    ASSERT_FALSE(raw);
    EXPECT_EQ(engine::display_provider_error(raw.error()),
              "provider capability is not supported: threads.list");
}

} // namespace
} // namespace quenfold::claude_code::test
