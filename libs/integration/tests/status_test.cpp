#include "fixture.hpp"

#include <quenfold/integration/status.hpp>

#include <gtest/gtest.h>

namespace quenfold::integration {
namespace {

using testing::Fixture;

const char* k_all_enabled =
    "tethermill is installed and the detected Agent integrations are enabled.";
const char* k_choose = "tethermill is installed. Choose the Agent integrations to enable.";
const std::string k_bullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

void store(ServiceIntegrationState& state, const StoredIntegration& r) {
    ASSERT_TRUE(with_record(state, [&](StoredIntegration& record) { record = r; }));
}

TEST(IntegrationStatus, GoldenJsonWithoutAConnector) {
    Fixture f;
    auto state = f.state();
    StoredIntegration r;
    r.endpoint = "https://ingest.example";
    r.userId = "u1";
    r.userName = "Ann";
    r.basicEnabled = true;
    r.basicProviderIds = {"claude", "bogus"}; // shown as stored
    r.lastBasicCollectedAt = 1700000000;
    r.lastBasicReportedAt = 1700000001;
    r.enhancedVersion = "1.2.0";
    r.enhancedUpdateError = "net \"down\"";
    store(*state, r);
    ASSERT_TRUE(write_stored_token(*state, "secret"));
    // A directory where the executable belongs is no connector, and nothing is run.
    std::filesystem::create_directories(state->paths.connector_executable);
    auto status = refresh_integration_status(*state);
    ASSERT_TRUE(status) << status.error();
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
    EXPECT_EQ(write_connector_version_status(connector_version_status(r)),
              R"({"enhancedVersion":"1.2.0","enhancedLatestVersion":null,)"
              R"("enhancedVersionAvailability":"unavailable","enhancedLastCheckedAt":null,)"
              R"("enhancedUpdateError":"net \"down\""})");
    EXPECT_TRUE(f.runs().empty());
}

TEST(IntegrationStatus, ConfiguredAndBasicState) {
    struct Case {
        std::string name;
        bool token;
        bool enabled;
        std::optional<std::string> error;
        std::optional<std::uint64_t> reported;
        bool configured;
        std::string basic_state;
    };
    const std::vector<Case> cases = {
        {"Ann", true, true, std::nullopt, std::nullopt, true, "starting"},
        {"Ann", true, true, "boom", 5, true, "retrying"},
        {"Ann", true, true, std::nullopt, 5, true, "active"},
        {"Ann", true, false, std::nullopt, 5, true, "disabled"},
        {"", true, true, std::nullopt, 5, false, "disabled"},
        {"Ann", false, true, std::nullopt, 5, false, "disabled"},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto state = f.state();
        StoredIntegration r;
        r.endpoint = "https://e";
        r.userId = "u";
        r.userName = c.name;
        r.basicEnabled = c.enabled;
        r.lastBasicError = c.error;
        r.lastBasicReportedAt = c.reported;
        store(*state, r);
        if (c.token) {
            ASSERT_TRUE(write_stored_token(*state, ""));
        }
        auto status = refresh_integration_status(*state);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->tokenPresent, c.token);
        EXPECT_EQ(status->configured, c.configured);
        EXPECT_EQ(status->basicState, c.basic_state);
    }
}

TEST(IntegrationStatus, EnhancedDecisionTable) {
    using nlohmann::json;
    const json enabled = {{"stdout", "Installed: yes\nEnabled: true"}};
    const json disabled = {{"stdout", "Installed: yes\nEnabled: no"}};
    const json shouty = {{"stdout", "  ENABLED  :  Yes \nEnabled: no"}};
    const json absent_plugin = {{"stdout", "Installed: No\nEnabled: yes"}};
    const json not_found = {{"stderr", "plugin claude Not Found"}, {"exit", 1}};
    const json no_field = {{"stdout", "Installed: yes"}};
    const json maybe = {{"stdout", "Enabled: Maybe"}};
    const json weird = {{"stdout", "Enabled: Weird TOK-123 tok-123"}};
    const json crashed = {{"stderr", "x_token=abc\npanic tok-123"}, {"exit", 2}};
    struct Case {
        std::string label;
        std::vector<std::string> ids; // empty and initialised = the user chose none
        bool initialized;
        json scenario;
        bool stored_enabled;
        std::optional<std::string> stored_error;
        bool enabled;
        std::string state;
        std::string message;
        std::size_t runs;
    };
    const std::string no_enabled =
        "Could not refresh the Agent integration status: The Connector status output did not "
        "contain an Enabled field.";
    const std::vector<Case> cases = {
        {"all enabled",
         {},
         false,
         {{"status codex", enabled}},
         false,
         {},
         true,
         "active",
         k_all_enabled,
         1},
        {"all enabled, error stored",
         {},
         false,
         {{"status codex", shouty}},
         false,
         "E",
         true,
         "failed",
         k_all_enabled,
         1},
        {"status error, stored on",
         {},
         false,
         {{"status codex", no_field}},
         true,
         {},
         true,
         "active",
         k_all_enabled,
         1},
        {"status error, stored on, error",
         {},
         false,
         {{"status codex", no_field}},
         true,
         "E",
         true,
         "failed",
         k_all_enabled,
         1},
        {"status error, stored off, error",
         {},
         false,
         {{"status codex", no_field}},
         false,
         "E",
         false,
         "failed",
         "E",
         1},
        {"status error, stored off",
         {},
         false,
         {{"status codex", no_field}},
         false,
         {},
         false,
         "disabled",
         no_enabled,
         1},
        {"unrecognised value",
         {},
         false,
         {{"status codex", maybe}},
         false,
         {},
         false,
         "disabled",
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
         "disabled",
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
         "disabled",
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
         "disabled",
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
         "disabled",
         k_choose,
         2},
        {"second not found, error",
         {"codex", "claude"},
         true,
         {{"status codex", enabled}, {"status claude", not_found}},
         false,
         "E",
         false,
         "failed",
         "E",
         2},
        {"installed no",
         {"workbuddy"},
         true,
         {{"status workbuddy", absent_plugin}},
         false,
         {},
         false,
         "disabled",
         k_choose,
         1},
        {"one disabled",
         {"codex"},
         true,
         {{"status codex", disabled}},
         false,
         {},
         false,
         "disabled",
         k_choose,
         1},
        {"chosen none", {}, true, json::object(), true, {}, false, "disabled", k_choose, 0},
        {"chosen none, error", {}, true, json::object(), true, "E", false, "failed", "E", 0},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.install_connector();
        f.set_scenario(c.scenario);
        auto state = f.state();
        // Mixed case: the connector's output holds it in other cases.
        ASSERT_TRUE(write_stored_token(*state, "Tok-123"));
        StoredIntegration r;
        r.enhancedProviderIds = c.ids;
        r.enhancedProviderSelectionInitialized = c.initialized;
        r.enhancedEnabled = c.stored_enabled;
        r.lastEnhancedError = c.stored_error;
        r.enhancedVersionAvailability = "up_to_date";
        store(*state, r);
        auto status = refresh_integration_status(*state);
        ASSERT_TRUE(status) << c.label;
        EXPECT_TRUE(status->connectorInstalled) << c.label;
        EXPECT_EQ(status->enhancedEnabled, c.enabled) << c.label;
        EXPECT_EQ(status->enhancedState, c.state) << c.label;
        EXPECT_EQ(status->enhancedMessage, c.message) << c.label;
        EXPECT_EQ(status->enhancedVersionAvailability, "up_to_date") << c.label;
        EXPECT_EQ(f.runs().size(), c.runs) << c.label;
        EXPECT_EQ(*copy_record(*state), r) << c.label; // nothing stored
    }
}

TEST(IntegrationStatus, FailsWithTheLockOrTokenError) {
    Fixture f;
    auto state = f.state();
    std::filesystem::create_directory(state->paths.token_path);
    EXPECT_EQ(refresh_integration_status(*state).error(), "Is a directory (os error 21)");
    EXPECT_THROW(with_record(*state, [](StoredIntegration&) { throw 1; }), int);
    EXPECT_EQ(refresh_integration_status(*state).error(),
              "Service Integration state lock was poisoned.");
}

TEST(IntegrationStatus, FindOutputFieldLowerCasesTheFirstMatch) {
    EXPECT_EQ(find_output_field("Enabled: YES\nenabled: no", "enabled"), "yes");
    EXPECT_EQ(find_output_field("ÉTAT: ÀCTIF", "\u00c9tat"), "\u00e0ctif");
    EXPECT_EQ(find_output_field("\u00e9tat: x", "\u00c9TAT"), std::nullopt); // ASCII rule only
    EXPECT_EQ(find_output_field("enabled", "enabled"), std::nullopt);
}

} // namespace
} // namespace quenfold::integration
