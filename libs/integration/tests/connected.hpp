/*
 * Sets up the state that enhanced-collection tests start from: a fixture with a scripted
 * connector, a fake clock, a stored token and a saved record. The JSON helpers describe what the
 * fake connector reports, and Enhanced feeds that to the fixture before it builds the state. Tests
 * then change the record through one helper and compare the copy on disk with the one in memory.
 */
#pragma once

// A connected user (endpoint, user tags, token) with the fake connector in plugin mode, for the
// enhanced-collection tests.

#include "fixture.hpp"

#include <quenfold/testing/fake_clock.hpp>

#include <gtest/gtest.h>

namespace quenfold::integration::testing {

inline constexpr std::int64_t k_t0 = 1'800'000'000;
inline const std::string k_bullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
// Must match the token and the values set in Enhanced, since it spells out the same endpoint,
// token and tags as one command line.
inline const std::string k_config_codex =
    "config codex edit --endpoint https://ingest.example --x-token tok-123 --tag user_id=u-1 "
    "--tag user_name=Dana";

// latest is a JSON value and not a string, so a test can also pass null.
inline nlohmann::json connector(nlohmann::json plugins, bool doctor = true,
                                nlohmann::json latest = "1.5.0") {
    return nlohmann::json{
        {"version", "1.4.0"}, {"latest", latest}, {"doctor", doctor}, {"plugins", plugins}};
}
inline nlohmann::json plugin(bool enabled) {
    return nlohmann::json{{"installed", true}, {"enabled", enabled}};
}

// A connected user (endpoint, tags, token) with the fake connector in plugin mode.
struct Enhanced {
    quenfold::testing::FakeClock clock{
        std::chrono::system_clock::time_point{std::chrono::seconds{k_t0}}};
    Fixture fx;
    std::shared_ptr<ServiceIntegrationState> state;

    explicit Enhanced(const nlohmann::json& plugins = connector(nlohmann::json::object()),
                      bool installed = true) {
        fx.set_plugins(plugins);
        if (installed) {
            fx.install_connector();
        }
        state = fx.state();
        state->clock = &clock;
        // Bounds a connector run that hangs to 5 s.
        state->max_run_deadline = std::chrono::seconds(5);
        EXPECT_TRUE(write_stored_token(*state, "tok-123"));
        // An empty change is enough to fill in the connection fields and write the first state
        // file.
        change([](StoredIntegration&) {});
    }

    // fn runs after the connection fields are set, so it can override them, and the result goes to
    // disk while the record is still held.
    template <class F> void change(F&& fn) {
        auto done = with_record(*state, [&](StoredIntegration& r) {
            r.endpoint = "https://ingest.example";
            r.user_id = "u-1";
            r.user_name = "Dana";
            fn(r);
            return write_stored_integration(*state, r);
        });
        ASSERT_TRUE(done && *done);
    }

    StoredIntegration on_disk() const {
        return read_stored_integration(read_text(state->paths.state_path)).value();
    }
    StoredIntegration in_memory() const { return copy_record(*state).value(); }
};

} // namespace quenfold::integration::testing
