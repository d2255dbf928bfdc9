/*
 * Checks how the integration status is worked out from three sources: the stored record, the token
 * file and the output of the connector program, whose answers the fixture scripts. The table tests
 * build a fresh fixture for each row, store a whole record, refresh the status and compare the
 * result field by field. Record, token and scripted answers must be in place before the refresh,
 * because it reads them during the call. The remaining tests cover the exact JSON text, the errors
 * that make a refresh fail, and the parser that picks a field out of the connector's output.
 */
#include "fixture.hpp"

#include <quenfold/integration/status.hpp>

#include <gtest/gtest.h>

namespace quenfold::integration {
namespace {

using testing::Fixture;

const char* k_all_enabled =
    "tethermill is installed and the detected Agent integrations are enabled.";
const char* k_choose = "tethermill is installed. Choose the Agent integrations to enable.";
// The mask has a fixed length: the three characters of "abc" and the seven of the token in the
// decision table both come out as eight bullets.
const std::string k_bullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// Replaces the whole record, so fields a test leaves unset are stored with their defaults.
// ASSERT_TRUE needs a function returning void and, when it fails, leaves only this helper; the
// calling test carries on.
void store(ServiceIntegrationState& state, const StoredIntegration& r) {
    ASSERT_TRUE(with_record(state, [&](StoredIntegration& record) { record = r; }));
}

TEST(IntegrationStatus, GoldenJsonWithoutAConnector) {
    Fixture f;
    auto state = f.state();
    StoredIntegration r;
    r.endpoint = "https://ingest.example";
    r.user_id = "u1";
    r.user_name = "Ann";
    r.basic_enabled = true;
    r.basic_provider_ids = {"claude", "bogus"}; // shown as stored
    r.last_basic_collected_at = 1700000000;
    r.last_basic_reported_at = 1700000001;
    r.enhanced_version = "1.2.0";
    r.enhanced_update_error = "net \"down\"";
    store(*state, r);
    // The token reaches the JSON only as tokenPresent; its text must not appear in the expected
    // output.
    ASSERT_TRUE(write_stored_token(*state, "secret"));
    // A directory where the executable belongs is no connector, and nothing is run.
    std::filesystem::create_directories(state->paths.connector_executable);
    auto status = refresh_integration_status(*state);
    ASSERT_TRUE(status) << status.error();
    // Compared as one string, so the key order, null for unset optional values and the escaped
    // quotes are all fixed. basicState is "active" because a report time is stored and no error
    // is.
    EXPECT_EQ(
        write_integration_status(*status),
        R"({"endpoint":"https://ingest.example","userId":"u1","userName":"Ann","configured":true,)"
        R"("tokenPresent":true,"basicEnabled":true,"basicProviderIds":["claude","bogus"],)"
        R"("basicProviderSelectionInitialized":false,"basicPerAgentControlsMigrated":false,)"
        R"("basicState":"active","lastBasicCollectedAt":1700000000,"lastBasicReportedAt":1700000001,)"
        R"("lastBasicError":null,"enhancedEnabled":false,"enhancedProviderIds":[],)"
        R"("enhancedProviderSelectionInitialized":false,"enhancedPerAgentControlsMigrated":false,)"
        R"("connectorInstalled":false,"enhancedAvailable":true,"enhancedState":"not_installed",)"
        R"("enhancedMessage":"Install tethermill before enabling individual Agent integrations.",)"
        R"("enhancedVersion":"1.2.0","enhancedLatestVersion":null,)"
        R"("enhancedVersionAvailability":"unavailable","enhancedLastCheckedAt":null,)"
        R"("enhancedUpdateError":"net \"down\"","enhancedRestartRequired":false})");
    // Works from the record alone, without the state, and must repeat the five version fields
    // exactly as the full status gives them.
    EXPECT_EQ(write_connector_version_status(connector_version_status(r)),
              R"({"enhancedVersion":"1.2.0","enhancedLatestVersion":null,)"
              R"("enhancedVersionAvailability":"unavailable","enhancedLastCheckedAt":null,)"
              R"("enhancedUpdateError":"net \"down\""})");
    EXPECT_TRUE(f.runs().empty());
}

// The basic state is decided in order: Disabled when not configured or not enabled, then Retrying
// when an error is stored, then Active when a report time is stored, else Starting. The second row
// has both "boom" and a report time of 5 and gives Retrying, so the error wins. The last two rows
// are enabled but not configured, and stay Disabled.
TEST(IntegrationStatus, ConfiguredAndBasicState) {
    struct Case {
        std::string name;
        bool token;
        bool enabled;
        std::optional<std::string> error;
        std::optional<std::uint64_t> reported;
        bool configured;
        BasicState basic_state;
    };
    const std::vector<Case> cases = {
        {"Ann", true, true, std::nullopt, std::nullopt, true, BasicState::Starting},
        {"Ann", true, true, "boom", 5, true, BasicState::Retrying},
        {"Ann", true, true, std::nullopt, 5, true, BasicState::Active},
        {"Ann", true, false, std::nullopt, 5, true, BasicState::Disabled},
        {"", true, true, std::nullopt, 5, false, BasicState::Disabled},
        {"Ann", false, true, std::nullopt, 5, false, BasicState::Disabled},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto state = f.state();
        StoredIntegration r;
        r.endpoint = "https://e";
        r.user_id = "u";
        r.user_name = c.name;
        r.basic_enabled = c.enabled;
        r.last_basic_error = c.error;
        r.last_basic_reported_at = c.reported;
        store(*state, r);
        // Rows without a token write no token file; the refresh must still succeed and report the
        // token as absent.
        if (c.token) {
            ASSERT_TRUE(write_stored_token(*state, ""));
        }
        auto status = refresh_integration_status(*state);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->token_present, c.token);
        EXPECT_EQ(status->configured, c.configured);
        EXPECT_EQ(status->basic_state, c.basic_state);
    }
}

// With the connector installed, the live answers for the chosen agents decide whether the
// integration is enabled, and the stored record fills in when they cannot be read. Rows that are
// not initialised have an empty id list and still query codex, while an initialised empty list
// queries nothing.
TEST(IntegrationStatus, EnhancedDecisionTable) {
    using nlohmann::json;
    const json enabled = {{"stdout", "Installed: yes\nEnabled: true"}};
    const json disabled = {{"stdout", "Installed: yes\nEnabled: no"}};
    // Case and spaces around the name and the value do not matter, and the first Enabled line
    // decides, so the later "no" is ignored.
    const json shouty = {{"stdout", "  ENABLED  :  Yes \nEnabled: no"}};
    // "Installed: No" outweighs "Enabled: yes": the agent counts as not enabled.
    const json absent_plugin = {{"stdout", "Installed: No\nEnabled: yes"}};
    // A failed run that reports the plugin as not found is an answer, not a refresh error: the
    // agent counts as not enabled even if the record says enabled.
    const json not_found = {{"stderr", "plugin claude Not Found"}, {"exit", 1}};
    const json no_field = {{"stdout", "Installed: yes"}};
    const json maybe = {{"stdout", "Enabled: Maybe"}};
    // The value is lower-cased before it is quoted in the message, so the token must be masked
    // whatever its case; both spellings become bullets.
    const json weird = {{"stdout", "Enabled: Weird TOK-123 tok-123"}};
    // Two things are masked here: the value after x_token, whose name is rewritten as X-Token, and
    // the token itself on the second line.
    const json crashed = {{"stderr", "x_token=abc\npanic tok-123"}, {"exit", 2}};
    struct Case {
        std::string label;
        std::vector<std::string> ids; // empty and initialised = the user chose none
        bool initialized;
        json scenario;
        // Used only when the status check fails. With a readable answer it is overruled, as in
        // "second not found", where true turns into false.
        bool stored_enabled;
        // A stored error makes the state Failed in every row that has one, even when the agents
        // are enabled.
        std::optional<std::string> stored_error;
        bool enabled;
        EnhancedState state;
        std::string message;
        // Expected number of connector launches. Two ids give 2, but only 1 when the first answer
        // is an error, since the loop stops there.
        std::size_t runs;
    };
    const std::string no_enabled =
        "Could not refresh the Agent integration status: The Connector status output did not "
        "contain an Enabled field.";
    // The message is chosen in order: the all-enabled text when enabled, then the stored error,
    // then the refresh error, then the prompt to choose. With no_field, stored off and "E" stored,
    // the message is "E"; without "E" it is the missing-field text; with stored on it is the
    // all-enabled text.
    const std::vector<Case> cases = {
        {"all enabled",
         {},
         false,
         {{"status codex", enabled}},
         false,
         {},
         true,
         EnhancedState::Active,
         k_all_enabled,
         1},
        {"all enabled, error stored",
         {},
         false,
         {{"status codex", shouty}},
         false,
         "E",
         true,
         EnhancedState::Failed,
         k_all_enabled,
         1},
        {"status error, stored on",
         {},
         false,
         {{"status codex", no_field}},
         true,
         {},
         true,
         EnhancedState::Active,
         k_all_enabled,
         1},
        {"status error, stored on, error",
         {},
         false,
         {{"status codex", no_field}},
         true,
         "E",
         true,
         EnhancedState::Failed,
         k_all_enabled,
         1},
        {"status error, stored off, error",
         {},
         false,
         {{"status codex", no_field}},
         false,
         "E",
         false,
         EnhancedState::Failed,
         "E",
         1},
        {"status error, stored off",
         {},
         false,
         {{"status codex", no_field}},
         false,
         {},
         false,
         EnhancedState::Disabled,
         no_enabled,
         1},
        {"unrecognised value",
         {},
         false,
         {{"status codex", maybe}},
         false,
         {},
         false,
         EnhancedState::Disabled,
         "Could not refresh the Agent integration status: The Connector returned an "
         "unrecognized Agent Enabled status: maybe.",
         1},
        {"unrecognised value holding the token",
         {},
         false,
         {{"status codex", weird}},
         false,
         {},
         false,
         EnhancedState::Disabled,
         "Could not refresh the Agent integration status: The Connector returned an "
         "unrecognized Agent Enabled status: weird " +
             k_bullets + " " + k_bullets + ".",
         1},
        {"failed run is masked",
         {},
         false,
         {{"status codex", crashed}},
         false,
         {},
         false,
         EnhancedState::Disabled,
         "Could not refresh the Agent integration status: X-Token: "
         "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\npanic "
         "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022",
         1},
        {"error stops the loop",
         {"codex", "claude_code"},
         true,
         {{"status codex", maybe}, {"status claude", enabled}},
         false,
         {},
         false,
         EnhancedState::Disabled,
         "Could not refresh the Agent integration status: The Connector returned an "
         "unrecognized Agent Enabled status: maybe.",
         1},
        {"second not found",
         {"codex", "claude"},
         true,
         {{"status codex", enabled}, {"status claude", not_found}},
         true,
         {},
         false,
         EnhancedState::Disabled,
         k_choose,
         2},
        {"second not found, error",
         {"codex", "claude"},
         true,
         {{"status codex", enabled}, {"status claude", not_found}},
         false,
         "E",
         false,
         EnhancedState::Failed,
         "E",
         2},
        {"installed no",
         {"workbuddy"},
         true,
         {{"status workbuddy", absent_plugin}},
         false,
         {},
         false,
         EnhancedState::Disabled,
         k_choose,
         1},
        {"one disabled",
         {"codex"},
         true,
         {{"status codex", disabled}},
         false,
         {},
         false,
         EnhancedState::Disabled,
         k_choose,
         1},
        {"chosen none",
         {},
         true,
         json::object(),
         true,
         {},
         false,
         EnhancedState::Disabled,
         k_choose,
         0},
        {"chosen none, error",
         {},
         true,
         json::object(),
         true,
         "E",
         false,
         EnhancedState::Failed,
         "E",
         0},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.install_connector();
        f.set_scenario(c.scenario);
        auto state = f.state();
        // Mixed case: the connector's output holds it in other cases.
        ASSERT_TRUE(write_stored_token(*state, "Tok-123"));
        StoredIntegration r;
        r.enhanced_provider_ids = c.ids;
        r.enhanced_provider_selection_initialized = c.initialized;
        r.enhanced_enabled = c.stored_enabled;
        r.last_enhanced_error = c.stored_error;
        r.enhanced_version_availability = "up_to_date";
        store(*state, r);
        auto status = refresh_integration_status(*state);
        // An unreadable connector answer does not fail the refresh; it only shows in the message,
        // so every row must yield a status.
        ASSERT_TRUE(status) << c.label;
        EXPECT_TRUE(status->connector_installed) << c.label;
        EXPECT_EQ(status->enhanced_enabled, c.enabled) << c.label;
        EXPECT_EQ(status->enhanced_state, c.state) << c.label;
        EXPECT_EQ(status->enhanced_message, c.message) << c.label;
        EXPECT_EQ(status->enhanced_version_availability, "up_to_date") << c.label;
        EXPECT_EQ(f.runs().size(), c.runs) << c.label;
        EXPECT_EQ(*copy_record(*state), r) << c.label; // nothing stored
    }
}

TEST(IntegrationStatus, FailsWithTheLockOrTokenError) {
    Fixture f;
    auto state = f.state();
    // A directory at the token path makes the read fail with an error other than a missing file,
    // and that error is passed on instead of counting as no token.
    std::filesystem::create_directory(state->paths.token_path);
    EXPECT_EQ(refresh_integration_status(*state).error(), "Is a directory (os error 21)");
    // The exception leaves with_record unchanged, but the lock stays poisoned, so later refreshes
    // fail. The token directory is still there, which shows that the lock error is reported ahead
    // of the token error.
    EXPECT_THROW((void)with_record(*state, [](StoredIntegration&) { throw 1; }), int);
    EXPECT_EQ(refresh_integration_status(*state).error(),
              "Service Integration state lock was poisoned.");
}

TEST(IntegrationStatus, FindOutputFieldLowerCasesTheFirstMatch) {
    EXPECT_EQ(find_output_field("Enabled: YES\nenabled: no", "enabled"), "yes");
    // The accented first letter of the name has to match exactly, while TAT matches tat. The value
    // is lower-cased beyond ASCII, so its accented capital changes too.
    EXPECT_EQ(find_output_field("ÉTAT: ÀCTIF", "\u00c9tat"), "\u00e0ctif");
    EXPECT_EQ(find_output_field("\u00e9tat: x", "\u00c9TAT"), std::nullopt); // ASCII rule only
    // A line without a colon is no field, so the result is none, not an empty value.
    EXPECT_EQ(find_output_field("enabled", "enabled"), std::nullopt);
}

} // namespace
} // namespace quenfold::integration
