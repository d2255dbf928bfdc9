/*
 * Runs the connector version check and the connector self-update against a scripted connector, and
 * compares the commands that were run, the answer, and the record in memory and on disk. A test
 * builds an Enhanced, which bundles the fake tool, a settable clock and the integration state,
 * prepares the record through change where needed, and then calls the function under test. Seeded
 * values such as "before" and "0.1" make it visible whether a field was kept or overwritten. The
 * remaining tests cover a connector that is not installed and a token that turns up inside the
 * version texts.
 */
#include <quenfold/integration/connector_update.hpp>
#include <quenfold/integration/diagnostics.hpp>
#include <quenfold/integration/status.hpp>

#include "connected.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace qi = quenfold::integration;
using nlohmann::json;

namespace {

using qi::testing::connector;
using qi::testing::Enhanced;
using qi::testing::k_t0;
using Ids = std::vector<std::string>;

// The limit depends on the age of the stored check time: a check runs from an age of 300 s on,
// when no time is stored, or when forced. A time 10 s ahead of the clock counts as recent, so it
// holds the check back as well.
TEST(ConnectorVersionRefresh, ChecksAtMostEveryFiveMinutesUnlessForced) {
    struct Case {
        std::string label;
        // Added to k_t0, where the fixture's clock stands: -300 is stored as 1799999700. An empty
        // value leaves the field unset.
        std::optional<std::int64_t> last_checked; // relative to now
        bool force;
        bool runs;
    };
    const std::vector<Case> cases = {
        {"299 s old", -299, false, false},
        {"300 s old", -300, false, true},
        {"10 s in the future", 10, false, false},
        {"forced", -1, true, true},
        {"never checked", std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each case, because the recorded commands and the stored check time
        // would otherwise carry over into the next one.
        Enhanced e;
        e.change([&](qi::StoredIntegration& r) {
            // Neither value is one the fake tool leads to: a completed check stores 1.4.0 and
            // clears the error, so the record shows whether a check took place.
            r.enhanced_version = "1.0.0";
            r.enhanced_update_error = "before";
            if (c.last_checked) {
                r.enhanced_last_checked_at = static_cast<std::uint64_t>(k_t0 + *c.last_checked);
            }
        });
        // Taken after seeding, so that a skipped check can be held to changing nothing in the
        // record, the old error text included.
        const auto before = e.in_memory();
        auto status = qi::refresh_enhanced_version(*e.state, c.force);
        ASSERT_TRUE(status) << c.label << ": " << status.error();
        if (c.runs) {
            EXPECT_EQ(e.fx.commands(), Ids{"version"}) << c.label;
            // The old error has become null, and the availability follows from the two versions:
            // 1.4.0 is below 1.5.0, hence update_available.
            EXPECT_EQ(qi::write_connector_version_status(*status),
                      R"({"enhancedVersion":"1.4.0","enhancedLatestVersion":"1.5.0",)"
                      R"("enhancedVersionAvailability":"update_available",)"
                      R"("enhancedLastCheckedAt":1800000000,"enhancedUpdateError":null})")
                << c.label;
            EXPECT_EQ(e.on_disk().enhanced_last_checked_at, static_cast<std::uint64_t>(k_t0));
        } else {
            EXPECT_TRUE(e.fx.runs().empty()) << c.label;
            EXPECT_EQ(e.in_memory(), before) << c.label;
            EXPECT_EQ(status->enhanced_version, "1.0.0") << c.label;
        }
        // Holds on both paths: a check saves what it changed, and a skipped one leaves memory and
        // disk in step.
        EXPECT_EQ(e.on_disk(), e.in_memory()) << c.label;
    }

    // A future check time holds until the clock has passed it by 300 s.
    Enhanced e;
    e.change([](qi::StoredIntegration& r) { r.enhanced_last_checked_at = k_t0 + 10; });
    // The age is now 309 - 10 = 299 s, one second short. The skip must not touch the stored time
    // either: had it been moved to k_t0 + 309, the call at 310 would see an age of 1 s and run
    // nothing.
    e.clock.set_unix_seconds(k_t0 + 309);
    ASSERT_TRUE(qi::refresh_enhanced_version(*e.state, false));
    EXPECT_TRUE(e.fx.runs().empty());
    e.clock.set_unix_seconds(k_t0 + 310);
    ASSERT_TRUE(qi::refresh_enhanced_version(*e.state, false));
    EXPECT_EQ(e.fx.commands(), Ids{"version"});
}

TEST(ConnectorVersionRefresh, WithoutAConnectorAnswersTheStoredFields) {
    // The false leaves the connector uninstalled. Forcing the refresh below does not turn that
    // into an error: the stored version is answered, with the availability given as unavailable.
    Enhanced e(connector(json::object()), false);
    e.change([](qi::StoredIntegration& r) { r.enhanced_version = "0.9"; });
    auto status = qi::refresh_enhanced_version(*e.state, true);
    ASSERT_TRUE(status);
    EXPECT_EQ(qi::write_connector_version_status(*status),
              R"({"enhancedVersion":"0.9","enhancedLatestVersion":null,)"
              R"("enhancedVersionAvailability":"unavailable","enhancedLastCheckedAt":null,)"
              R"("enhancedUpdateError":null})");
    // Nothing was checked, so no check time may be recorded; a stored one would hold back the next
    // unforced refresh.
    EXPECT_EQ(e.in_memory().enhanced_last_checked_at, std::nullopt);
}

// A check that fails is still a successful call: the failure travels inside the status as its
// error text, and the caller gets the last known versions with it.
TEST(ConnectorVersionRefresh, AFailedCheckIsAnsweredAsUnavailable) {
    Enhanced e;
    // The fake sleeps for 3000 ms, ten times this limit, so the run is sure to be cut off.
    e.state->max_run_deadline = std::chrono::milliseconds(300);
    e.fx.set_scenario({{"version", {{"sleep_ms", 3000}}}});
    e.change([](qi::StoredIntegration& r) {
        r.enhanced_version = "1.2.0";
        r.enhanced_latest_version = "1.3.0";
        r.enhanced_version_availability = "update_available";
    });
    auto status = qi::refresh_enhanced_version(*e.state, true);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->enhanced_version_availability, "unavailable");
    EXPECT_EQ(status->enhanced_update_error, "The Connector operation timed out.");
    // The versions of the last good check survive; just the availability, the error and the check
    // time change.
    EXPECT_EQ(status->enhanced_version, "1.2.0");
    EXPECT_EQ(status->enhanced_latest_version, "1.3.0");
    const auto stored = e.on_disk();
    EXPECT_EQ(stored, e.in_memory());
    // A failed check is stamped too, and this is the time the five-minute limit is measured from.
    EXPECT_EQ(stored.enhanced_last_checked_at, static_cast<std::uint64_t>(k_t0));
    EXPECT_EQ(stored.enhanced_update_error, "The Connector operation timed out.");
}

// An update first runs "version -u" and then "version" to confirm what is installed. Each row
// gives one way this can end, and the loop checks that the returned error and the stored error are
// the same text.
TEST(ConnectorUpdate, OutcomesAndWhatTheyStore) {
    struct Case {
        std::string label;
        std::optional<std::string> stored_latest;
        // The version the fake tool reports once "version -u" has run.
        json update_to;
        json scenario;
        std::optional<std::string> error;
        // The expected runs in order. A failed self-update ends the sequence, so that row lists
        // just the first command.
        Ids commands;
        std::optional<std::string> version_after; // stored enhancedVersion
    };
    // Success means the confirmed version is not below the latest version stored beforehand. 1.4.9
    // against 1.5.0 fails although it is newer than the fake's initial 1.4.0, and "v1.5" ranks
    // above 1.4.0 despite its prefix and missing third part. With nothing stored there is nothing
    // to fall short of, so even 1.3.9 passes.
    const std::vector<Case> cases = {
        {"updated",
         "1.5.0",
         "1.5.0",
         json::object(),
         std::nullopt,
         {"version -u", "version"},
         "1.5.0"},
        {"still older than the stored latest",
         "1.5.0",
         "1.4.9",
         json::object(),
         "Connector update completed, but the installed version is still 1.4.9.",
         {"version -u", "version"},
         "1.4.9"},
        {"version unchanged",
         "v1.5",
         "1.4.0",
         json::object(),
         "Connector update completed, but the installed version is still 1.4.0.",
         {"version -u", "version"},
         "1.4.0"},
        {"no stored latest: any version is fine",
         std::nullopt,
         "1.3.9",
         json::object(),
         std::nullopt,
         {"version -u", "version"},
         "1.3.9"},
        {"self-update fails",
         "1.5.0",
         "1.5.0",
         {{"version -u", {{"stdout", "download with tok-123"}, {"stderr", "403"}, {"exit", 1}}}},
         "Connector update failed: download with " + qi::testing::k_bullets + "\n403",
         {"version -u"},
         "0.1"},
        {"confirming run fails",
         "1.5.0",
         "1.5.0",
         {{"version", {{"stderr", "corrupt"}, {"exit", 2}}}},
         "Could not verify the updated Connector version: corrupt",
         {"version -u", "version"},
         "0.1"},
        {"confirming run without a version",
         "1.5.0",
         "1.5.0",
         {{"version", {{"stdout", "hello"}}}},
         "The Connector version output did not contain an installed version.",
         {"version -u", "version"},
         "0.1"},
    };
    for (const auto& c : cases) {
        json plugins = connector(json::object());
        plugins["update_to"] = c.update_to;
        Enhanced e(plugins);
        e.fx.set_scenario(c.scenario);
        e.change([&](qi::StoredIntegration& r) {
            r.enhanced_version = "0.1";
            r.enhanced_latest_version = c.stored_latest;
            r.enhanced_version_availability = "update_available";
            r.enhanced_update_error = "before";
            // Far from the clock's value, so that an update which forgot to stamp the record would
            // be noticed.
            r.enhanced_last_checked_at = 5;
        });
        // Moved off the fixture's starting time, so the expected stamp 1800000007 can only come
        // from reading the clock during the update.
        e.clock.set_unix_seconds(k_t0 + 7);
        auto status = qi::update_enhanced_connector(*e.state);
        EXPECT_EQ(e.fx.commands(), c.commands) << c.label;
        const auto stored = e.on_disk();
        EXPECT_EQ(stored, e.in_memory()) << c.label;
        // The stamp is expected for failures as well as for successes.
        EXPECT_EQ(stored.enhanced_last_checked_at, static_cast<std::uint64_t>(k_t0 + 7)) << c.label;
        EXPECT_EQ(stored.enhanced_update_error, c.error) << c.label;
        // When the installed version is too old, the call fails but the version is stored all the
        // same, because the confirming run did read one.
        EXPECT_EQ(stored.enhanced_version, c.version_after) << c.label;
        if (c.error) {
            ASSERT_FALSE(status) << c.label;
            EXPECT_EQ(status.error(), *c.error) << c.label;
        } else {
            ASSERT_TRUE(status) << c.label << ": " << status.error();
            // The latest version comes from the confirming run, so it is 1.5.0 even in the row
            // that stored none. There 1.3.9 is accepted as the result and still reported as
            // update_available.
            EXPECT_EQ(qi::write_connector_version_status(*status),
                      R"({"enhancedVersion":")" + *c.version_after +
                          R"(","enhancedLatestVersion":"1.5.0",)"
                          R"("enhancedVersionAvailability":")" +
                          (*c.version_after == "1.5.0" ? "up_to_date" : "update_available") +
                          R"(","enhancedLastCheckedAt":1800000007,"enhancedUpdateError":null})")
                << c.label;
        }
        // The seeded 0.1 is left in place exactly in the rows where no installed version could be
        // read.
        if (!c.version_after || *c.version_after == "0.1") {
            // A failed run leaves the other version fields alone.
            EXPECT_EQ(stored.enhanced_latest_version, c.stored_latest) << c.label;
            EXPECT_EQ(stored.enhanced_version_availability, "update_available") << c.label;
        }
    }
}

// The connector's own version texts are stored and shown like any output: the token masked in
// whatever case the tool prints it.
TEST(ConnectorVersion, ATokenInTheVersionTextsNeverReachesTheRecordOrAReply) {
    // The token is configured as Tok-123 and printed as TOK-123 and tok-123, so a case-sensitive
    // replacement would miss both.
    json plugins = connector(json::object(), true, "Tok-123");
    plugins["version"] = "2.0.1 TOK-123";
    plugins["update_to"] = "2.0.2 tok-123";
    Enhanced e(plugins);
    // Lower-cases its own copy of the text to find the token in any spelling. The cast to unsigned
    // char is needed because std::tolower is undefined for negative values other than EOF.
    const auto holds_token = [](std::string text) {
        for (auto& c : text) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return text.find("tok-123") != std::string::npos;
    };
    const std::string& bullets = qi::testing::k_bullets;

    auto refreshed = qi::refresh_enhanced_version(*e.state, true);
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ(qi::write_connector_version_status(*refreshed),
              R"({"enhancedVersion":"2.0.1 )" + bullets + R"(","enhancedLatestVersion":")" +
                  bullets +
                  R"(","enhancedVersionAvailability":"update_available",)"
                  R"("enhancedLastCheckedAt":1800000000,"enhancedUpdateError":null})");
    // Searches the raw file rather than the parsed record, so a leak in any field would be found.
    EXPECT_FALSE(holds_token(qi::testing::read_text(e.state->paths.state_path)));

    auto status = qi::refresh_integration_status(*e.state);
    ASSERT_TRUE(status) << status.error();
    EXPECT_FALSE(holds_token(qi::write_integration_status(*status)));

    qi::DiagnosticsInputs inputs;
    inputs.kind = "enhanced";
    auto report = qi::build_integration_diagnostics(*e.state, inputs);
    ASSERT_TRUE(report) << report.error();
    EXPECT_NE(report->find("Installed version: 2.0.1 " + bullets + "\n"), std::string::npos)
        << *report;
    EXPECT_FALSE(holds_token(*report)) << *report;

    // The update's own sentence names the installed version.
    auto updated = qi::update_enhanced_connector(*e.state);
    // The update is expected to fail here, which puts the version text on its second way out, the
    // error message. The state file is read again because the update stores that sentence and the
    // new version.
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), "Connector update completed, but the installed version is still "
                               "2.0.2 " +
                                   bullets + ".");
    EXPECT_FALSE(holds_token(qi::testing::read_text(e.state->paths.state_path)));
}

TEST(ConnectorUpdate, NeedsAnInstalledConnector) {
    Enhanced e(connector(json::object()), false);
    // Unlike an update that was started and failed, this refusal stores neither an error nor a
    // check time.
    const auto before = e.on_disk();
    EXPECT_EQ(qi::update_enhanced_connector(*e.state).error(),
              "Install tethermill before updating it.");
    EXPECT_EQ(e.in_memory(), before);
    EXPECT_TRUE(e.fx.runs().empty());
}

} // namespace
