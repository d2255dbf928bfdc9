/*
 * Runs basic collection against a loopback HTTPS server and a fake clock. A test prepares a
 * Collection, changes the stored record or the server's answer, and starts a cycle that may POST
 * the usage to the server. It then compares three views of the outcome: the returned status, the
 * record in memory and the state file, with the count of POSTs showing whether an export really
 * went out. The server handler runs on another thread, which lets a test act on the same state
 * while an export is in flight.
 */
#include <quenfold/integration/basic.hpp>
#include <quenfold/integration/disconnect.hpp>

#include "fixture.hpp"

#include <quenfold/testing/fake_clock.hpp>
#include <quenfold/testing/https_server.hpp>

#include <httplib.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace qi = quenfold::integration;
using nlohmann::json;

namespace {

// Start of the fake time in Unix seconds. Expected times below are written as offsets from it.
constexpr std::int64_t k_t0 = 1'800'000'000;

const json k_usage = json::parse(R"({"snapshots":[{"providerId":"claude_code"}]})");

// A loopback HTTPS endpoint whose answer a test can change, and a hook run inside the request
// (while the export is in flight).
struct Collection {
    // Declared before state, which keeps a raw pointer to it: members go in reverse order, so this
    // reference to the state is released first.
    quenfold::testing::FakeClock clock{
        std::chrono::system_clock::time_point{std::chrono::seconds{k_t0}}};
    qi::testing::Fixture fx;
    std::shared_ptr<qi::ServiceIntegrationState> state;
    // Atomic, like status, because the server's handler thread uses them while the test thread
    // reads or sets them.
    std::atomic<int> posts{0};
    std::atomic<int> status{204};
    // Not synchronised, so a test sets it before it starts the cycle that will call it.
    std::function<void()> during_export;
    // Last, so it stops and waits for its handlers before the members they use go.
    quenfold::testing::HttpsServer server;

    Collection() {
        // The pattern takes a POST to any path, so the tests do not depend on what the export
        // appends to the endpoint.
        server.server().Post(".*", [this](const httplib::Request&, httplib::Response& res) {
            // Counted before the hook, so a request that the hook holds back already shows in
            // posts.
            ++posts;
            if (during_export) {
                during_export();
            }
            // Read after the hook has run, so the answer is the one in force when the hook
            // returns.
            res.status = status;
        });
        auto env = fx.env();
        // The export has to accept the loopback server's certificate, so its CA file goes into the
        // environment before the state is built from it.
        env.set("SSL_CERT_FILE", server.ca_file().string());
        state = fx.state(env);
        state->clock = &clock;
        // EXPECT rather than ASSERT, since ASSERT returns from the function and cannot be used in
        // a constructor.
        EXPECT_TRUE(qi::write_stored_token(*state, "tok"));
        configure([](qi::StoredIntegration& r) { r.basic_enabled = true; });
    }

    // Sets the connection fields first and applies the change after them, so a change can blank
    // one of them (user_name = ""). The next call puts them back, while other fields, such as the
    // last collection time, keep their values. The record is edited in memory and written to disk
    // in the same with_record call, so both copies agree.
    template <class F> void configure(F&& change) {
        auto done = qi::with_record(*state, [&](qi::StoredIntegration& r) {
            r.endpoint = server.base_url();
            r.user_id = "u-1";
            r.user_name = "Dana";
            change(r);
            return qi::write_stored_integration(*state, r);
        });
        // Two results are nested: the outer one says the record could be reached, the inner one
        // that the file was written.
        ASSERT_TRUE(done && *done);
    }

    // Sets an absolute offset from k_t0 and does not add to the current time, so at(45) after
    // at(55) moves the clock back 10 s.
    void at(std::int64_t offset) { clock.set_unix_seconds(k_t0 + offset); }

    // Parses the file anew at each call, so it shows what was really saved and not what the state
    // holds in memory.
    qi::StoredIntegration on_disk() const {
        std::ifstream in(state->paths.state_path);
        std::ostringstream text;
        text << in.rdbuf();
        return qi::read_stored_integration(text.str()).value();
    }
    qi::StoredIntegration in_memory() const { return qi::copy_record(*state).value(); }

    // Runs one cycle with the strict argument off, so a failed export comes back inside the status
    // and not as an error. If the call itself fails, the check is recorded and an empty status
    // returned, which lets the test go on to its other checks.
    qi::IntegrationStatus report(bool force = false) {
        auto status_reply = qi::run_basic_collection(*state, k_usage, force, false);
        EXPECT_TRUE(status_reply) << status_reply.error();
        return status_reply ? *status_reply : qi::IntegrationStatus{};
    }
};

} // namespace

// The window is 55 s, counted from the stored start of the last cycle. A held call still succeeds
// and returns the stored times.
TEST(BasicCollection, ThrottleReadsOneClockReading) {
    Collection c;
    auto first = c.report();
    EXPECT_EQ(c.posts, 1);
    EXPECT_EQ(first.basic_state, qi::BasicState::Active);
    EXPECT_EQ(first.last_basic_collected_at, std::uint64_t(k_t0));
    EXPECT_EQ(first.last_basic_reported_at, std::uint64_t(k_t0));
    EXPECT_EQ(c.on_disk().last_basic_reported_at, std::uint64_t(k_t0));

    // 54 - 0 = 54 is one second short, so nothing is posted and the collection time stays at k_t0.
    c.at(54);
    EXPECT_EQ(c.report().last_basic_collected_at, std::uint64_t(k_t0));
    EXPECT_EQ(c.posts, 1);

    // 55 - 0 = 55 is enough: the limit itself lets the cycle run.
    c.at(55);
    EXPECT_EQ(c.report().last_basic_reported_at, std::uint64_t(k_t0 + 55));
    EXPECT_EQ(c.posts, 2);

    // The clock went 10 s back: held until it is 55 s past the stored start again.
    c.at(45);
    c.report();
    // The stored start is 55, so 109 - 55 = 54 is still held.
    c.at(109);
    c.report();
    EXPECT_EQ(c.posts, 2);
    // A forced cycle still runs and stores the earlier time.
    c.at(45);
    EXPECT_EQ(c.report(true).last_basic_collected_at, std::uint64_t(k_t0 + 45));
    EXPECT_EQ(c.posts, 3);
    // The forced cycle moved the start back to 45: 99 - 45 = 54 is held and 100 - 45 = 55 runs.
    c.at(99);
    c.report();
    EXPECT_EQ(c.posts, 3);
    c.at(100);
    c.report();
    EXPECT_EQ(c.posts, 4);
}

// The calls are forced, so the throttle cannot be the reason that nothing is posted.
TEST(BasicCollection, SkippedWithoutWritingWhenOffOrUnconfigured) {
    Collection c;
    c.configure([](qi::StoredIntegration& r) { r.user_name = ""; });
    const auto before = c.on_disk();
    EXPECT_EQ(c.report(true).basic_state, qi::BasicState::Disabled);
    // configure puts the user name back first, so here the switch alone stops the cycle.
    c.configure([](qi::StoredIntegration& r) { r.basic_enabled = false; });
    EXPECT_EQ(c.report(true).basic_state, qi::BasicState::Disabled);
    EXPECT_EQ(c.posts, 0);
    // A skipped cycle does not claim the window: no collection time reaches the file.
    EXPECT_FALSE(c.on_disk().last_basic_collected_at);
    EXPECT_EQ(before.last_basic_collected_at, c.on_disk().last_basic_collected_at);
}

TEST(BasicCollection, FailedExportIsStoredAndRetriedAfterTheWindow) {
    Collection c;
    c.status = 500;
    auto failed = c.report();
    // Retrying and not Disabled: a failed export leaves the switch on, so a later cycle tries
    // again.
    EXPECT_EQ(failed.basic_state, qi::BasicState::Retrying);
    EXPECT_EQ(failed.last_basic_error, "The Data Endpoint returned HTTP 500.");
    EXPECT_FALSE(failed.last_basic_reported_at);
    EXPECT_EQ(c.on_disk().last_basic_error, "The Data Endpoint returned HTTP 500.");
    EXPECT_TRUE(c.in_memory().basic_enabled);

    // Strict mode makes the same failure the call's error.
    c.at(60);
    // 60 s after the first attempt the window is open again. The last argument is the strict mode,
    // which turns the stored failure into the error of the call.
    auto strict = qi::run_basic_collection(*c.state, k_usage, false, true);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error(), "The Data Endpoint returned HTTP 500.");

    c.status = 204;
    c.at(120);
    auto recovered = c.report();
    EXPECT_EQ(recovered.basic_state, qi::BasicState::Active);
    EXPECT_FALSE(recovered.last_basic_error);
    // The fake clock stands still during the cycle, so its start and its successful report carry
    // the same second.
    EXPECT_EQ(recovered.last_basic_reported_at, recovered.last_basic_collected_at);
    EXPECT_EQ(c.posts, 3);
}

// The token file goes after the setup, so the record still looks configured and switched on. The
// cycle stores its start time and the error although nothing is sent, which makes the next
// unforced call wait for the window too.
TEST(BasicCollection, MissingTokenFileStillClaimsTheCycle) {
    Collection c;
    std::filesystem::remove(c.state->paths.token_path);
    auto status = c.report();
    EXPECT_EQ(status.basic_state, qi::BasicState::Disabled);
    EXPECT_EQ(status.last_basic_error, "The X-Token is missing.");
    EXPECT_EQ(c.on_disk().last_basic_collected_at, std::uint64_t(k_t0));
    EXPECT_EQ(c.posts, 0);
}

// The clock stands still, so the call that stores its start first puts the other seven inside the
// window. Checking the window and storing the start must be one step under the lock, or several
// threads would post.
TEST(BasicCollection, ParallelUnforcedCallsPostOnce) {
    Collection c;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] { c.report(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(c.posts, 1);
}

// Holds the server's handler open and uses the state from the test thread meanwhile. If the cycle
// kept the record locked during the export, the calls in the middle would not return.
TEST(BasicCollection, SlowEndpointDoesNotBlockStatus) {
    Collection c;
    // Set by the hook once the request has arrived. A promise can be set just once, so the test
    // relies on a single POST.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    c.during_export = [&] {
        entered.set_value();
        released.wait();
    };
    auto cycle = std::async(std::launch::async, [&] { return c.report(); });
    entered.get_future().wait();
    // The export is in flight: the status and the switch still answer.
    auto status = qi::refresh_integration_status(*c.state);
    ASSERT_TRUE(status);
    // The start is stored before the export and the report time after it, so a status read in
    // between shows the first without the second.
    EXPECT_EQ(status->last_basic_collected_at, std::uint64_t(k_t0));
    EXPECT_FALSE(status->last_basic_reported_at);
    ASSERT_TRUE(qi::set_basic_collection_enabled(*c.state, false));
    release.set_value();
    // The outcome lands on the current record: switched off stays off.
    const auto after = cycle.get();
    EXPECT_FALSE(after.basic_enabled);
    EXPECT_EQ(after.last_basic_reported_at, std::uint64_t(k_t0));
}

// Enabling runs a first report whatever the throttle says and keeps the switch on only if that
// report succeeds. Each block has its own Collection, so no record or count carries over.
TEST(BasicCollection, EnableReportsAtOnceOrRollsBack) {
    {
        Collection c;
        c.configure([](qi::StoredIntegration& r) {
            r.basic_enabled = false;
            r.last_basic_collected_at = k_t0 - 10; // inside the window: still reported
        });
        auto enabled = qi::enable_basic_collection(*c.state, k_usage);
        ASSERT_TRUE(enabled) << enabled.error();
        EXPECT_EQ(enabled->basic_state, qi::BasicState::Active);
        EXPECT_EQ(c.posts, 1);
    }
    {
        Collection c;
        c.configure([](qi::StoredIntegration& r) { r.basic_enabled = false; });
        c.status = 500;
        auto enabled = qi::enable_basic_collection(*c.state, k_usage);
        ASSERT_FALSE(enabled);
        EXPECT_EQ(enabled.error(), "The Data Endpoint returned HTTP 500.");
        // The switch is rolled back but the error stays in the record, so the reason can still be
        // shown.
        EXPECT_FALSE(c.on_disk().basic_enabled);
        EXPECT_EQ(c.on_disk().last_basic_error, "The Data Endpoint returned HTTP 500.");
    }
    {
        Collection c;
        c.configure([](qi::StoredIntegration& r) { r.basic_enabled = false; });
        std::filesystem::remove(c.state->paths.token_path);
        // A missing token is refused before the record is touched, so disk and memory must equal
        // this copy. A cycle that is already enabled behaves differently: it stores its start and
        // an error.
        const auto before = c.on_disk();
        auto enabled = qi::enable_basic_collection(*c.state, k_usage);
        ASSERT_FALSE(enabled);
        EXPECT_EQ(enabled.error(), "Save a connection configuration first.");
        EXPECT_EQ(c.on_disk(), before);
        EXPECT_EQ(c.in_memory(), before);
        EXPECT_EQ(c.posts, 0);
    }
    {
        // Switched off by another command while the first report was in flight.
        Collection c;
        c.configure([](qi::StoredIntegration& r) { r.basic_enabled = false; });
        // The server still answers 204 here. Enabling fails because the switch is found off
        // afterwards, not because the export failed.
        c.during_export = [&] {
            ASSERT_TRUE(qi::set_basic_collection_enabled(*c.state, false));
        };
        auto enabled = qi::enable_basic_collection(*c.state, k_usage);
        ASSERT_FALSE(enabled);
        EXPECT_EQ(enabled.error(), "The first basic collection report did not complete.");
        EXPECT_FALSE(c.on_disk().basic_enabled);
        EXPECT_EQ(c.on_disk().last_basic_error,
                  "The first basic collection report did not complete.");
    }
    {
        // The record cannot be saved after the export, nor when switching off again.
        Collection c;
        c.configure([](qi::StoredIntegration& r) { r.basic_enabled = false; });
        // A non-empty directory takes the place of the state file, so both the save after the
        // export and the save that switches off again fail.
        c.during_export = [&] {
            std::filesystem::remove(c.state->paths.state_path);
            std::filesystem::create_directories(c.state->paths.state_path / "blocked");
        };
        auto enabled = qi::enable_basic_collection(*c.state, k_usage);
        ASSERT_FALSE(enabled);
        const std::string& text = enabled.error();
        const std::string joint =
            " Basic collection could not be disabled after the failed first report: ";
        const auto at = text.find(joint);
        ASSERT_NE(at, std::string::npos) << text;
        // Both saves fail for the same cause, so the message has the form E, joint, E. The next
        // check rules out two equal but empty halves.
        EXPECT_EQ(text.substr(0, at), text.substr(at + joint.size())) << text;
        EXPECT_FALSE(text.substr(0, at).empty());
    }
}

// Turning the switch by itself posts nothing. Switching on keeps the old error, and switching off
// clears it.
TEST(BasicCollection, SwitchingOnAndOff) {
    Collection c;
    c.configure([](qi::StoredIntegration& r) {
        r.basic_enabled = false;
        r.last_basic_error = "old";
    });
    auto on = qi::set_basic_enabled(*c.state, true);
    ASSERT_TRUE(on) << on.error();
    EXPECT_TRUE(on->basic_enabled);
    EXPECT_EQ(on->last_basic_error, "old");
    auto off = qi::set_basic_enabled(*c.state, false);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->basic_enabled);
    EXPECT_FALSE(c.on_disk().last_basic_error);

    // Off needs no configuration; on does.
    c.configure([](qi::StoredIntegration& r) { r.endpoint = ""; });
    EXPECT_TRUE(qi::set_basic_enabled(*c.state, false));
    EXPECT_EQ(qi::set_basic_collection_enabled(*c.state, true).error(),
              "Save a connection configuration first.");
    EXPECT_EQ(c.posts, 0);
}

TEST(BasicCollection, ADisconnectHoldsItOff) {
    // A cycle whose export is in flight when the disconnect runs writes nothing back.
    {
        Collection c;
        // Stays empty if the hook does not run, so the check below proves both that the disconnect
        // happened and that it succeeded.
        std::optional<qi::Result<qi::IntegrationStatus>> disconnected;
        c.during_export = [&] {
            disconnected = qi::disconnect_integration(*c.state);
        };
        const auto status = qi::run_basic_collection(*c.state, k_usage, false, false);
        ASSERT_TRUE(status) << status.error();
        ASSERT_TRUE(disconnected && *disconnected);
        EXPECT_EQ(c.posts, 1);
        EXPECT_FALSE(std::filesystem::exists(c.state->paths.state_path));
        EXPECT_EQ(c.in_memory(), qi::StoredIntegration{});
        // The reply is built from the record as the disconnect left it, so the endpoint used for
        // the export is gone from it.
        EXPECT_EQ(status->endpoint, "");
    }
    // No cycle starts while a disconnect is removing the agent integrations.
    {
        Collection c;
        c.fx.install_connector();
        // Makes the removal take 400 ms, which keeps the disconnect under way long enough for the
        // 5 ms polling below to see it.
        c.fx.set_scenario({{"remove codex", {{"sleep_ms", 400}}}});
        std::thread disconnect([&] { EXPECT_TRUE(qi::disconnect_integration(*c.state)); });
        // Reads the flag through with_record, as the disconnect runs on another thread. A record
        // that cannot be reached counts as true, so the loop ends and does not spin for ever.
        while (!qi::with_record(*c.state, [&](qi::StoredIntegration&) {
                    return c.state->disconnecting;
                }).value_or(true)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Forced, so the throttle cannot explain the missing POST.
        const auto status = qi::run_basic_collection(*c.state, k_usage, true, false);
        // Joined before the first ASSERT, since returning with a joinable thread would end the
        // whole program.
        disconnect.join();
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(c.posts, 0);
        EXPECT_FALSE(std::filesystem::exists(c.state->paths.state_path));
    }
}
