/*
 * Tests the update check from end to end: the manifest is fetched from a local HTTPS server,
 * compared with version 0.1.13, and the outcome is stored in the manager's record and emitted to a
 * fake shell. The fixture joins these parts; a test sets the server's reply with `serve`, runs
 * `check`, then reads the result, the record, the events and the request count. Time comes from a
 * fake clock, so throttling and timestamps are exact. The thread tests use real threads but
 * replace the waiting function, and the remaining ones cover JSON output, version order and the
 * manifest address.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include <quenfold/testing/fake_clock.hpp>
#include <quenfold/testing/https_server.hpp>

#include "app_update.hpp"
#include "update_fixtures.hpp"
#include "update_manifest.hpp"
#include "update_server.hpp"

namespace qa = quenfold::app_update;
namespace qt = quenfold::testing;
using namespace std::chrono_literals;
using qa::test::FakeShell;
using qa::test::Reply;

namespace {

constexpr const char* k_path = "/fennow/quenfold/latest.json";

// Polls until `done` holds, for at most `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // The steady clock keeps the limit right if the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    // Asks once more, so a condition that came true during the last sleep still counts.
    return done();
}

class UpdateCheck : public ::testing::Test {
  protected:
    UpdateCheck() {
        // This file makes the root look like a deb system, so every check through the fixture
        // looks for the "deb" artifact whatever the host runs.
        root.write_file("usr/bin/apt-get", "");
        signature = key.sign(root.write_file("pkg.deb", "package"));
        qa::UpdaterOptions options;
        options.current_version = "0.1.13";
        options.manifest_url = server.url(k_path);
        options.public_key = key.public_key_base64();
        options.system_root = root.path();
        // The client has to trust the test server's certificate, or each request would fail before
        // a status is received.
        options.ca_file = server.ca_file();
        options.clock = clock;
        manager = std::make_shared<qa::AppUpdateManager>(std::move(options));
    }

    // A complete manifest that passes validation; tests change single members of it. The signature
    // is a real one from the fixture's key, because the check also validates the artifact.
    // `ordered_json` keeps members in the order they are set here.
    nlohmann::ordered_json manifest(const std::string& version) const {
        nlohmann::ordered_json m;
        m["schemaVersion"] = 1;
        m["version"] = version;
        m["buildNumber"] = "202612170001";
        m["publishedAt"] = "2026-12-17T00:00:00Z";
        m["notes"] = "Fixes.\n\nMore fixes.";
        m["artifacts"][qa::test::artifact_key("deb")] = {{"url", "https://127.0.0.1/q.deb"},
                                                         {"sha256", std::string(64, 'a')},
                                                         {"format", "deb"},
                                                         {"signature", signature}};
        return m;
    }
    // Replaces the reply for the manifest path, so it holds for each later check until the next
    // call.
    void serve(const std::string& body, int status = 200, bool chunked = false) {
        Reply reply;
        reply.status = status;
        reply.body = body;
        reply.chunked = chunked;
        server.set(k_path, reply);
    }
    qa::Result<qa::AppUpdateStatus> check(bool force) {
        return qa::run_update_check(*manager, shell, force);
    }
    // Dereferences the result, so it is for tests where the record's lock is not poisoned.
    qa::AppUpdateStatus status() const { return *qa::current_app_update_status(*manager); }

    // The order of these members matters: the constructor body uses all but the shell to build the
    // manager, and the manager, declared last, is released first.
    qa::test::MinisignKey key;
    qt::TempDir root;
    std::string signature;
    qa::test::UpdateServer server;
    std::shared_ptr<qt::FakeClock> clock = std::make_shared<qt::FakeClock>();
    FakeShell shell;
    std::shared_ptr<qa::AppUpdateManager> manager;
};

} // namespace

TEST(UpdateStatusJson, InitialRecordAndEscapes) {
    qa::AppUpdateStatus status;
    status.current_version = "0.1.13";
    EXPECT_EQ(qa::write_app_update_status(status),
              R"({"state":"idle","currentVersion":"0.1.13","latestVersion":null,)"
              R"("latestBuildNumber":null,"publishedAt":null,"notes":null,"notesZhCn":null,)"
              R"("lastCheckedAt":null,"downloadedBytes":null,"totalBytes":null,"error":null})");
    status.notes = "a\"b\tc\x01\xe4\xb8\xad";
    // The largest 64-bit value, which a detour through a double would round.
    status.downloaded_bytes = 18446744073709551615ull;
    const std::string json = qa::write_app_update_status(status);
    EXPECT_NE(json.find(R"("notes":"a\"b\tc\u0001中")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("downloadedBytes":18446744073709551615,"totalBytes":null)"),
              std::string::npos);

    // Every member set to a value of its own: each lands under its key, in order.
    const qa::AppUpdateStatus full{"downloading", "1", "2", "3", "4", "5", "6", "7", 8, 9, "10"};
    EXPECT_EQ(qa::write_app_update_status(full),
              R"({"state":"downloading","currentVersion":"1","latestVersion":"2",)"
              R"("latestBuildNumber":"3","publishedAt":"4","notes":"5","notesZhCn":"6",)"
              R"("lastCheckedAt":"7","downloadedBytes":8,"totalBytes":9,"error":"10"})");
}

TEST(UpdateVersionOrder, SemverThenBuildMetadata) {
    struct Case {
        const char* a;
        const char* b;
        int expected; // sign of a <=> b
    };
    // Before the build part, SemVer precedence holds: a pre-release is below its release, and
    // numeric parts compare as numbers, so beta.2 is below beta.11. Build metadata, which SemVer
    // leaves out of precedence, decides ties here: 0.1.13+2 is above 0.1.13, +a is above +9, and
    // +01 is above +1. Leading lower-case "v"s do not count.
    const Case cases[] = {
        {"0.1.14", "0.1.13", 1},
        {"0.1.14-beta.1", "0.1.13", 1},
        {"0.1.13+2", "0.1.13", 1},
        {"0.1.13", "0.1.13", 0},
        {"v0.1.13", "0.1.13", 0},
        {"vv0.2.0", "0.1.13", 1},
        {"0.1.13-rc.1", "0.1.13", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-rc.1", "1.0.0-beta.11", 1},
        {"1.0.0+01", "1.0.0+1", 1},
        {"1.0.0+a", "1.0.0+9", 1},
        {"1.0.0+1.1", "1.0.0+1", 1},
        {"0.1.12", "0.1.13", -1},
        {"18446744073709551615.0.0", "1.0.0", 1},
    };
    for (const auto& c : cases) {
        auto a = qa::parse_version_tag(c.a);
        auto b = qa::parse_version_tag(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        const auto order = qa::compare_versions(*a, *b);
        // The comparison yields an ordering and not a number, so it is reduced to -1, 0 or 1 for
        // the table.
        const int sign = order < 0 ? -1 : (order > 0 ? 1 : 0);
        EXPECT_EQ(sign, c.expected) << c.a << " vs " << c.b;
    }
    // Near misses of the accepted forms: a capital V, too few or too many numbers, a leading
    // blank. A leading zero is refused in the core and the pre-release, though the table above
    // accepts it in build metadata.
    for (const char* bad : {"V0.1.14", "0.1", "0.1.13.4", "01.1.1", "1.0.0-", "1.0.0-01", "",
                            "1.0.0+a+b", " 1.0.0"}) {
        auto parsed = qa::parse_version_tag(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_TRUE(
            parsed.error().starts_with("Invalid application version " + std::string(bad) + ": "))
            << parsed.error();
    }
}

TEST_F(UpdateCheck, OfferedVersionBecomesTheStatusAndPendingArtifact) {
    auto m = manifest("v0.1.14");
    m["channel"] = "stable";        // unknown keys are skipped
    m["notesZhCn"] = " \n\u3000\n"; // an ideographic space is white space too
    serve(m.dump());
    // Not forced, yet it runs: the throttle has no earlier check to count from.
    auto result = check(false);
    ASSERT_TRUE(result) << result.error();
    const std::string expected =
        R"({"state":"update_available","currentVersion":"0.1.13","latestVersion":"v0.1.14",)"
        R"("latestBuildNumber":"202612170001","publishedAt":"2026-12-17T00:00:00Z",)"
        R"("notes":"Fixes.\n\nMore fixes.","notesZhCn":null,)"
        R"("lastCheckedAt":"2027-01-15T08:00:00+00:00","downloadedBytes":null,)"
        R"("totalBytes":null,"error":null})";
    // The "v" of the tag is kept in `latestVersion`, and notes made of white space alone become
    // null.
    EXPECT_EQ(qa::write_app_update_status(*result), expected);
    const auto events = shell.events();
    // One event when the check starts and one with its outcome; the second must equal the returned
    // status byte for byte.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].starts_with(R"({"state":"checking",)")) << events[0];
    EXPECT_EQ(events[1], expected);
    // Two layers: the outer one is empty if the record could not be locked, the inner one if no
    // artifact is pending.
    auto pending = manager->record().with([](qa::UpdateRecord& r) { return r.pending; });
    ASSERT_TRUE(pending && *pending);
    EXPECT_EQ((*pending)->signature, signature);

    // The same version, and one with build metadata.
    serve(manifest("0.1.13").dump());
    // Forced from here on, because the clock stands still and an unforced check would be
    // throttled.
    EXPECT_EQ(check(true)->state, "up_to_date");
    // The artifact left by the first check must be gone, or an install could still pick up a
    // version that is no longer offered.
    EXPECT_FALSE(*manager->record().with([](qa::UpdateRecord& r) { return r.pending; }));
    serve(manifest("0.1.13+1").dump());
    EXPECT_EQ(check(true)->state, "update_available");
    // An older version is no update, but is shown.
    auto older = manifest("0.1.2");
    // One member is left out and the next is null; both must come back as no value, and must not
    // keep what the earlier check stored.
    older.erase("notes");
    older["publishedAt"] = nullptr;
    serve(older.dump());
    auto up_to_date = check(true);
    EXPECT_EQ(up_to_date->state, "up_to_date");
    EXPECT_EQ(up_to_date->latest_version, "0.1.2");
    EXPECT_EQ(up_to_date->notes, std::nullopt);
    EXPECT_EQ(up_to_date->published_at, std::nullopt);
}

TEST_F(UpdateCheck, FailureSentences) {
    const std::string ok = manifest("0.1.14").dump();
    auto with = [&](auto change) {
        auto m = manifest("0.1.14");
        change(m);
        return m.dump();
    };
    std::string padded = ok;
    // Exactly 1 MiB, the largest body accepted. JSON allows trailing blanks, so the padded text
    // still parses, and one more blank tips it over the limit.
    padded.resize(1'048'576, ' ');
    struct Case {
        std::string body;
        int status;
        bool chunked;
        std::string expected; // "" for success; "*" suffix: prefix match
    };
    // The two successes have to stay first: they store "0.1.14" as the latest version, which the
    // failing rows then expect to find. The large bodies run with and without chunking, since a
    // chunked reply announces no length and its bytes must be counted as they arrive. Columns
    // count from 1 and point at the last character read: in the duplicate field row, 47 is the
    // closing quote of the second "version".
    const Case cases[] = {
        {padded, 200, false, ""},
        {padded, 200, true, ""},
        {ok, 404, false, "The update server returned HTTP 404 Not Found."},
        {ok, 599, false, "The update server returned HTTP 599 <unknown status code>."},
        {padded + " ", 200, false, "The update manifest is unexpectedly large."},
        {padded + " ", 200, true, "The update manifest is unexpectedly large."},
        {with([](auto& m) { m["schemaVersion"] = 2; }), 200, false,
         "Unsupported update manifest schema: 2."},
        {R"({"schemaVersion":"1","version":"0.1.14"})", 200, false,
         "The update manifest is invalid: invalid type: string \"1\", expected u32 at line 1 "
         "column 20"},
        {R"({"schemaVersion":1,"version":"0.1.14","version":"0.1.15"})", 200, false,
         "The update manifest is invalid: duplicate field `version` at line 1 column 47"},
        {R"({"schemaVersion":1,"version":"0.1.14","buildNumber":"1"})", 200, false,
         "The update manifest is invalid: missing field `artifacts` at line 1 column 56"},
        {"[]", 200, false,
         "The update manifest is invalid: invalid length 0, expected struct "
         "UpdateManifest with 7 elements at line 1 column 2"},
        {with([](auto& m) { m["version"] = "V0.1.14"; }), 200, false,
         "Invalid application version V0.1.14: *"},
        {with([](auto& m) {
             // The scheme of the package URL is refused during the check already, not first at
             // install time.
             m["artifacts"][qa::test::artifact_key("deb")]["url"] = "http://x/q.deb";
         }),
         200, false, "Update packages must use HTTPS."},
        {with([](auto& m) {
             // 0.1.0 is older than the running version and would need no package, yet the missing
             // one is an error, so the artifact is selected before the versions decide the
             // outcome.
             m["version"] = "0.1.0";
             m["artifacts"].erase(qa::test::artifact_key("deb"));
         }),
         200, false,
         "The update manifest has no package for " + qa::test::artifact_key("deb") + "."},
    };
    for (const auto& c : cases) {
        serve(c.body, c.status, c.chunked);
        // Forced, since the clock does not move between rows and failed checks count for the
        // throttle too.
        auto result = check(true);
        if (c.expected.empty()) {
            EXPECT_TRUE(result) << result.error();
            continue;
        }
        ASSERT_FALSE(result) << c.expected;
        if (c.expected.ends_with("*")) {
            EXPECT_TRUE(result.error().starts_with(c.expected.substr(0, c.expected.size() - 1)))
                << result.error();
        } else {
            EXPECT_EQ(result.error(), c.expected);
        }
        const auto after = status();
        // A failure is both returned and stored, with the same sentence, and it sets the time of
        // the last check as a success does.
        EXPECT_EQ(after.state, "error");
        EXPECT_EQ(after.error, result.error());
        EXPECT_EQ(after.last_checked_at, "2027-01-15T08:00:00+00:00");
        // The last completed check stays visible.
        EXPECT_EQ(after.latest_version, "0.1.14");
    }

    // A redirect to plain http is not followed.
    quenfold::testing::HttpServer plain_server;
    std::atomic<int> plain_requests{0};
    // Matches any path and would answer with a valid manifest, so following the redirect would
    // make the check succeed and raise the count.
    plain_server.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++plain_requests;
        res.set_content(ok, "application/json");
    });
    Reply moved;
    moved.location = plain_server.base_url() + k_path;
    server.set(k_path, moved);
    const auto redirected = check(true);
    ASSERT_FALSE(redirected);
    EXPECT_TRUE(redirected.error().starts_with("Could not check for updates: "))
        << redirected.error();
    // The count shows that the client stopped at the redirect itself and sent nothing over plain
    // http.
    EXPECT_EQ(plain_requests.load(), 0);

    qa::UpdaterOptions http_options = manager->options();
    // The options are copied from the fixture and differ in the address alone. The HTTPS sentence,
    // not a connection failure, shows that the scheme is tested before connecting.
    http_options.manifest_url = "http://127.0.0.1:1/fennow/quenfold/latest.json";
    qa::AppUpdateManager plain(http_options);
    EXPECT_EQ(qa::run_update_check(plain, shell, true).error(),
              "The update manifest must use HTTPS.");
}

TEST_F(UpdateCheck, BusyStatesAnswerWithoutChecking) {
    serve(manifest("0.1.14").dump());
    for (const char* busy : {"checking", "downloading", "installing"}) {
        // Sets the state directly, as if another check or an install were under way.
        manager->record().with([&](qa::UpdateRecord& r) { r.status.state = busy; });
        auto result = check(true);
        ASSERT_TRUE(result);
        // A busy state is an answer and not an error, even for a forced check: the status comes
        // back as it stands, with no request and no event.
        EXPECT_EQ(result->state, busy);
    }
    EXPECT_EQ(server.requests(), 0);
    EXPECT_TRUE(shell.events().empty());
}

TEST_F(UpdateCheck, ThrottleCountsFailedChecksOnTheMonotonicClock) {
    serve("", 500);
    EXPECT_EQ(check(false).error(), "The update server returned HTTP 500 Internal Server Error.");
    EXPECT_EQ(status().last_checked_at, "2027-01-15T08:00:00+00:00");
    EXPECT_EQ(server.requests(), 1);

    serve(manifest("0.1.14").dump());
    // Six hours are 21,600,000 ms, so this stops 100 ms short of the interval.
    clock->advance(21'599'900ms);
    auto held = check(false);
    // A throttled call succeeds and returns the stored status, here the failure of the first
    // check. The working manifest served meanwhile is not fetched, and the two events are still
    // those of that first check.
    EXPECT_EQ(held->state, "error");
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(shell.events().size(), 2u);

    // Now exactly six hours have passed, which is enough: the interval's end counts as due. The
    // timestamp moves from 08:00 to 14:00 accordingly.
    clock->advance(100ms);
    auto ran = check(false);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->state, "update_available");
    EXPECT_EQ(ran->last_checked_at, "2027-01-15T14:00:00+00:00");
    EXPECT_EQ(server.requests(), 2);

    // Forced checks ignore the throttle.
    clock->advance(1500ms);
    EXPECT_TRUE(check(true));
    EXPECT_EQ(server.requests(), 3);
    // The fraction appears when there is one: 1,500 ms after 14:00:00 gives 01.500, while whole
    // seconds above have none.
    EXPECT_EQ(status().last_checked_at, "2027-01-15T14:00:01.500+00:00");
}

TEST_F(UpdateCheck, PoisonedLockAnswersUnavailable) {
    try {
        // An exception that leaves the callback poisons the record for good, and it still reaches
        // the caller, hence the catch.
        manager->record().with([](qa::UpdateRecord&) -> int { throw std::runtime_error("x"); });
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(check(true).error(), "App update status is unavailable.");
    // The install returns its failure sentence directly, whereas the check wraps it in a result;
    // both refuse with the same text.
    EXPECT_EQ(qa::install_update(*manager, shell), "App update status is unavailable.");
    EXPECT_FALSE(qa::current_app_update_status(*manager));
}

TEST_F(UpdateCheck, UpdateThreadWaitsThirtySecondsThenEverySixHours) {
    serve(manifest("0.1.14").dump());
    auto shared_shell = std::make_shared<FakeShell>();
    std::vector<std::chrono::seconds> sleeps;
    // Thrown from the waiting function to leave the loop, since the empty stop token passed in can
    // never ask for a stop.
    struct Stop {};
    try {
        qa::run_update_check_loop({}, manager, shared_shell,
                                  [&](const std::stop_token&, std::chrono::seconds s) {
                                      sleeps.push_back(s);
                                      // The third wait comes after two full rounds, enough to see
                                      // the first delay and the repeated one: 30 s, then 21,600 s
                                      // twice.
                                      if (sleeps.size() == 3) {
                                          throw Stop{};
                                      }
                                      return true;
                                  });
    } catch (const Stop&) {
    }
    EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{30s, 21'600s, 21'600s}));
    // The second round came within the throttle interval (the fake clock stood still).
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(status().state, "update_available");
}

TEST_F(UpdateCheck, UpdateThreadStopsDuringItsWaitAndIsJoined) {
    serve(manifest("0.1.14").dump());
    // Declared outside the block because the thread's callback writes to it.
    std::atomic<int> waits_ended{0};
    {
        // Leaving the block destroys the thread object, which asks for a stop and waits up to the
        // grace, 60 s here, for the thread to end.
        const qa::UpdateCheckThread thread(
            manager, std::make_shared<FakeShell>(),
            [&](const std::stop_token& stop, std::chrono::seconds duration) {
                const bool slept = qa::sleep_monotonic(stop, duration);
                // Counted after the sleep returns, so a count of 1 right after the block means the
                // destructor really waited for the thread.
                ++waits_ended;
                return slept;
            },
            60s);
    }
    // Joined: the first wait (30 s) ended early and no check ran.
    EXPECT_EQ(waits_ended.load(), 1);
    EXPECT_EQ(server.requests(), 0);
    EXPECT_EQ(status().state, "idle");
}

TEST_F(UpdateCheck, UpdateThreadLeftRunningWhenItsCheckOutlastsTheGrace) {
    serve(manifest("0.1.14").dump());
    auto held_shell = std::make_shared<FakeShell>();
    // These flags are used by reference from a thread that outlives the block below, so they
    // belong to the test's scope, and the test waits for `ended` before it returns.
    std::atomic<bool> release{false};
    std::atomic<bool> ended{false};
    // Holds the check inside its first event, so it cannot finish within the 50 ms grace.
    held_shell->on_emit = [&](const std::string&) {
        while (!release) {
            std::this_thread::sleep_for(1ms);
        }
    };
    {
        const qa::UpdateCheckThread thread(
            manager, held_shell,
            [&](const std::stop_token& stop, std::chrono::seconds) {
                // Returns at once instead of sleeping, so the first check starts without the 30 s
                // delay; the wait after that check sees the stop and sets `ended`.
                if (stop.stop_requested()) {
                    ended = true;
                    return false;
                }
                return true;
            },
            50ms);
        // The check has begun once "checking" is emitted; it then waits for the release.
        ASSERT_TRUE(wait_until([&] { return !held_shell->events().empty(); }, 10s));
    }
    // Still false although the destructor has returned, so it gave up after the grace and did not
    // block on the held check.
    EXPECT_FALSE(ended.load());
    release = true;
    // The detached thread finishes its check, sees the stop and ends.
    ASSERT_TRUE(wait_until([&] { return ended.load(); }, 10s));
    // The check completes normally after the release: the stop ends the loop at its next wait and
    // does not discard a result.
    EXPECT_EQ(status().state, "update_available");
}

TEST(UpdateOrigin, OverrideOnlyForLoopbackHttps) {
    const std::string build = "https://downloads.example.com";
    struct Case {
        const char* value;
        std::string expected;
    };
    // A null value leaves the variable unset. The slash after the port does not double the one in
    // the path. Plain http is refused even for loopback, and the last row begins with a loopback
    // address but names another host, so the whole host has to match and not its beginning. A
    // refused value falls back to the build's origin without an error.
    const Case cases[] = {
        {nullptr, "https://downloads.example.com/fennow/quenfold/latest.json"},
        {"https://127.0.0.1:8443", "https://127.0.0.1:8443/fennow/quenfold/latest.json"},
        {"https://localhost:9/", "https://localhost:9/fennow/quenfold/latest.json"},
        {"http://127.0.0.1:8443", "https://downloads.example.com/fennow/quenfold/latest.json"},
        {"https://evil.example.com", "https://downloads.example.com/fennow/quenfold/latest.json"},
        {"https://127.0.0.1.evil.example",
         "https://downloads.example.com/fennow/quenfold/latest.json"},
    };
    for (const auto& c : cases) {
        quenfold::common::Environment env;
        if (c.value) {
            env.set("QUENFOLD_UPDATE_ORIGIN", c.value);
        }
        EXPECT_EQ(qa::manifest_url_for(build, env), c.expected) << (c.value ? c.value : "unset");
    }
}
