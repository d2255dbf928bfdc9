/*
 * Exercises the integration features at three depths: the helpers that gather and summarise
 * diagnostics, the status and diagnostics bodies called on a state, and whole commands dispatched
 * through the program's command table. The dispatch tests fill a TestHost with the state a command
 * needs, send a CommandCall that may name the calling window, and read the answer from a
 * ReplyProbe. The integration state is built on a temporary directory that also serves as HOME, so
 * each test starts without a stored connection. Steps that throw while holding a lock poison it
 * for later calls, so their place in a test matters.
 */
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_table.hpp"
#include "commands.hpp"
#include "dropped_files.hpp"
#include "engine_bridge.hpp"
#include "integration_commands.hpp"
#include "test_host.hpp"
#include <quenfold/testing/temp_dir.hpp>

namespace quenfold::desktop {
namespace {

using nlohmann::json;

// Each caller gets its own engine, because a lock poisoned in one test would otherwise spoil the
// next.
std::shared_ptr<DesktopEngine> make_engine() {
    return std::make_shared<DesktopEngine>(engine::UsageEngine{});
}

TEST(IntegrationDiagnosticsPreStep, SummarisesTheLastSnapshotsReply) {
    // The reply mixes good and malformed members on purpose. The number 7 among the warnings is
    // dropped, an object where a source name belongs reads as unavailable, and an error entry that
    // is no object becomes "Agent unknown failed: Unknown error". The second snapshot has no
    // provider and an empty warning list, giving "unknown" and "None". Redaction replaces the
    // value up to the next blank, so "token=abc leaked" keeps its last word.
    const json reply = {
        {"snapshots",
         {{{"providerId", "codex"},
           {"warnings", {"first problem", 7, "token=abc leaked"}},
           {"quotas", {{"provenance", {{"source", "app_server"}, {"quality", "exact"}}}}},
           {"account", {{"provenance", {{"source", {{"other", "x"}}}}}}}},
          {{"warnings", json::array()},
           {"tokenUsage", {{"provenance", {{"source", "client_otel"}}}}}}}},
        {"errors", {{{"providerId", "workbuddy"}, {"message", "bad secret=s1"}}, "not an object"}}};
    EXPECT_EQ(snapshot_diagnostics_summary(reply),
              "Agent usage diagnostics: snapshots.refresh\n"
              "Agent: codex\nQuota source: app_server\nQuota quality: exact\n"
              "Account source: unavailable\nToken usage source: unavailable\n"
              "Request error: first problem\nRequest error: token=[REDACTED] leaked\n"
              "Agent: unknown\nQuota source: unavailable\nQuota quality: unavailable\n"
              "Account source: unavailable\nToken usage source: client_otel\n"
              "Request error: None\n"
              "Agent workbuddy failed: bad secret=[REDACTED]\n"
              "Agent unknown failed: Unknown error");
    // With neither list present only the heading remains, without a line break after it.
    EXPECT_EQ(snapshot_diagnostics_summary(json::object()),
              "Agent usage diagnostics: snapshots.refresh");
}

TEST(IntegrationDiagnosticsPreStep, ReadsBothCachesOnlyForBasic) {
    auto engine = make_engine();
    // Caches that were never filled give absent inputs, not an error.
    auto empty = gather_diagnostics_inputs(*engine, "basic");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->snapshot_diagnostics);
    EXPECT_FALSE(empty->usage_payload);

    // An empty snapshot list still counts as a filled cache, which is why the heading alone is
    // expected below.
    engine->snapshot_diagnostics.write([](auto& s) { s = json{{"snapshots", json::array()}}; });
    engine->usage_cache.write([](auto& c) {
        c = CachedUsage{json{{"rateLimitsSource", "x"}}, 1, {}};
    });
    auto filled = gather_diagnostics_inputs(*engine, "basic");
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->snapshot_diagnostics, "Agent usage diagnostics: snapshots.refresh");
    EXPECT_EQ(filled->usage_payload, (json{{"rateLimitsSource", "x"}}));

    // Poisoned caches matter only when they are read.
    EXPECT_THROW(engine->usage_cache.write([](auto&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    // The snapshot lock is still intact here, so the failure can only come from the usage cache.
    EXPECT_EQ(gather_diagnostics_inputs(*engine, "basic").error(),
              "Quenfold usage cache lock was poisoned.");
    // The kind is matched exactly, including case: "Basic" succeeds with both inputs absent even
    // though the usage cache is poisoned.
    for (const char* kind : {"Basic", "enhanced", ""}) {
        auto skipped = gather_diagnostics_inputs(*engine, kind);
        ASSERT_TRUE(skipped) << kind;
        EXPECT_FALSE(skipped->snapshot_diagnostics || skipped->usage_payload) << kind;
    }
    EXPECT_THROW(engine->snapshot_diagnostics.write([](auto&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    // Both locks are poisoned by now and the snapshot one is named, so its failure takes
    // precedence over that of the usage cache.
    EXPECT_EQ(gather_diagnostics_inputs(*engine, "basic").error(),
              "Quenfold snapshot diagnostics lock was poisoned.");
}

TEST(IntegrationBodies, StatusAndDiagnosticsAnswerFromTheState) {
    quenfold::testing::TempDir dir;
    common::Environment env;
    env.set("HOME", dir.path().string());
    // The report may say only that this variable is set; the expected text below has no trace of
    // its value.
    env.set("HTTPS_PROXY", "http://proxy");
    auto state = integration::build_service_integration_state(dir.path(), env, {});
    ASSERT_TRUE(state) << state.error();
    auto status = integration_status(**state);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["enhancedState"], "not_installed");
    EXPECT_EQ((*status)["basicState"], "disabled");
    // The first member is pinned because the reply keeps its own order: in sorted order
    // "basicState" would come before "endpoint".
    EXPECT_EQ(status->begin().key(), "endpoint");

    BasicDiagnosticsInputs inputs;
    inputs.snapshot_diagnostics = "Agent usage diagnostics: snapshots.refresh";
    auto report = integration_diagnostics(**state, "basic", inputs);
    ASSERT_TRUE(report);
    const std::string text = report->get<std::string>();
    // One long search string pins the neighbouring sections as well: the snapshot summary sits
    // between blank lines directly before the proxy list, and a variable that is not in the
    // environment is listed as not set.
    EXPECT_NE(text.find("\n\nAgent usage diagnostics: snapshots.refresh\n\nNetwork environment "
                        "inherited by Codex (values omitted):\nHTTP_PROXY: not set\n"
                        "HTTPS_PROXY: set\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("Codex installation detection:\nnull")) << text;
}

TEST(IntegrationCommands, AnswerThroughTheTable) {
    quenfold::testing::TempDir dir;
    test::TestHost host;
    const CommandTable table = build_command_table(program_command_registrations()).value();
    // The result of dispatch does not carry the answer, which arrives through the replier, so each
    // call has a probe of its own to wait on.
    auto call = [&](const std::string& name, json args) {
        test::ReplyProbe probe;
        EXPECT_TRUE(table.dispatch(host, CommandCall{name, std::move(args)}, probe.replier()));
        return probe.wait().value();
    };

    // Called while the host still has no integration state. The arguments are valid, so the
    // refusal is about the state alone.
    auto missing = call("integration_diagnostics", {{"kind", "basic"}});
    EXPECT_EQ(missing.value, "state not managed for field `integrationState` on command "
                             "`integration_diagnostics`. You must call `.manage()` before using "
                             "this command");
    common::Environment env;
    env.set("HOME", dir.path().string());
    host.integration =
        *integration::build_service_integration_state(dir.path(), env, integration::CodexLocator{});
    // Diagnostics also draw on the engine's caches, so the host needs an engine before the calls
    // below can succeed.
    host.engine = make_engine();

    auto status = call("integration_status", json::object());
    ASSERT_TRUE(status.ok) << status.value.dump();
    EXPECT_EQ(status.value["enhancedMessage"],
              "Install tethermill before enabling individual Agent integrations.");

    auto no_kind = call("integration_diagnostics", json::object());
    EXPECT_EQ(no_kind.value, "invalid args `kind` for command `integration_diagnostics`: "
                             "command integration_diagnostics missing required key kind");
    auto enhanced = call("integration_diagnostics", {{"kind", "enhanced"}});
    ASSERT_TRUE(enhanced.ok);
    EXPECT_TRUE(enhanced.value.get<std::string>().ends_with("\n\ntethermill is not installed."));

    // Throwing inside the accessor poisons the record's lock. This stays at the end of the test
    // because later commands on this state would get the lock error.
    EXPECT_THROW(host.integration->record.with([](auto&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(call("integration_status", json::object()).value,
              "Service Integration state lock was poisoned.");
}

TEST(DroppedFiles, OneReadOfTheLastDropOfThatWindowShortlyAfter) {
    // The clock handed to DroppedFiles captures this variable by reference, so adding to it moves
    // time forward without waiting.
    auto now = std::chrono::steady_clock::time_point{std::chrono::hours(1)};
    DroppedFiles dropped([&] { return now; });
    dropped.grant("settings", {"/a.json", "/b.json"});
    EXPECT_FALSE(dropped.take("tray-panel", "/a.json"));
    EXPECT_FALSE(dropped.take("settings", "/c.json")); // a path never dropped spends the drop
    // This path was in the drop, but the failed attempt on the line above has already used the
    // drop up.
    EXPECT_FALSE(dropped.take("settings", "/a.json"));
    dropped.grant("settings", {"/a.json"});
    dropped.grant("settings", {"/b.json"}); // a later drop replaces the earlier one
    EXPECT_FALSE(dropped.take("settings", "/a.json"));
    dropped.grant("settings", {"/b.json"});
    EXPECT_TRUE(dropped.take("settings", "/b.json"));
    // A successful read spends the grant too, so the same path needs a new drop.
    EXPECT_FALSE(dropped.take("settings", "/b.json"));
    dropped.grant("settings", {"/b.json"});
    // The path was granted just before and not taken since, so only its age, one second past the
    // lifetime, can cause the refusal.
    now += DroppedFiles::k_lifetime + std::chrono::seconds(1);
    EXPECT_FALSE(dropped.take("settings", "/b.json"));
}

TEST(IntegrationCommands, ConnectionCommandsAnswerOnlyTheSettingsWindow) {
    quenfold::testing::TempDir dir;
    test::TestHost host;
    common::Environment env;
    env.set("HOME", dir.path().string());
    host.integration =
        *integration::build_service_integration_state(dir.path(), env, integration::CodexLocator{});
    host.dropped_files = std::make_shared<DroppedFiles>();
    const CommandTable table = build_command_table(program_command_registrations()).value();
    auto call = [&](const std::string& name, json args, const std::string& window) {
        test::ReplyProbe probe;
        EXPECT_TRUE(table.dispatch(host, CommandCall{name, std::move(args), false, window},
                                   probe.replier()));
        return probe.wait().value();
    };

    // The guarded commands are collected from the table by their flag and compared with a fixed
    // list. A command that gains or loses the flag fails here until the list is changed with it.
    std::vector<std::string> guarded;
    for (const auto& name : table.names()) {
        if (table.find(name)->settings_only) {
            guarded.push_back(name);
        }
    }
    EXPECT_EQ(guarded, (std::vector<std::string>{
                           "integration_disconnect", "integration_install_enhanced_connector",
                           "integration_save_configuration", "integration_set_enhanced_enabled",
                           "integration_update_enhanced_connector", "read_configuration_file"}));
    // The calls carry no arguments, yet the answer is about the window: that check comes before
    // the one for required keys, which the settings window meets further down.
    for (const auto& name : guarded) {
        EXPECT_EQ(call(name, json::object(), "tray-panel").value,
                  "Command `" + name + "` can be used only from the settings window.");
    }

    const json save = {{"endpoint", "HTTPS://Ingest.Example/"},
                       {"xToken", "tok"},
                       {"userId", "u"},
                       {"userName", "n"}};
    auto saved = call("integration_save_configuration", save, "settings");
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    EXPECT_EQ(saved.value["endpoint"], "https://ingest.example");
    EXPECT_EQ(saved.value["tokenPresent"], true);
    EXPECT_EQ(call("integration_save_configuration", {{"endpoint", "x"}}, "settings").value,
              "invalid args `xToken` for command `integration_save_configuration`: "
              "command integration_save_configuration missing required key xToken");

    // The file exists and can be read, so the first refusal is due only to the lack of a drop.
    // After the grant one read succeeds, and the same request is then refused again.
    const auto file = dir.write_file("conn.json", "{\"endpoint\":\"x\"}").string();
    EXPECT_EQ(call("read_configuration_file", {{"path", file}}, "settings").value,
              k_file_not_dropped);
    host.dropped_files->grant("settings", {file});
    auto read = call("read_configuration_file", {{"path", file}}, "settings");
    ASSERT_TRUE(read.ok) << read.value.dump();
    EXPECT_EQ(read.value, "{\"endpoint\":\"x\"}");
    EXPECT_EQ(call("read_configuration_file", {{"path", file}}, "settings").value,
              k_file_not_dropped);

    auto disconnected = call("integration_disconnect", json::object(), "settings");
    ASSERT_TRUE(disconnected.ok) << disconnected.value.dump();
    EXPECT_EQ(disconnected.value["configured"], false);
    // Disconnecting with nothing connected is no error and returns the same status as the first
    // time.
    EXPECT_EQ(call("integration_disconnect", json::object(), "settings").value, disconnected.value);
}

// The enhanced kind installs and configures connector plugins with the token, as
// integration_set_enhanced_enabled does: only the settings window may ask for it. The basic kind
// only changes the stored selection and stays open to every window.
TEST(IntegrationCommands, EnhancedSelectionAnswersOnlyTheSettingsWindow) {
    quenfold::testing::TempDir dir;
    test::TestHost host;
    common::Environment env;
    env.set("HOME", dir.path().string());
    host.integration =
        *integration::build_service_integration_state(dir.path(), env, integration::CodexLocator{});
    const CommandTable table = build_command_table(program_command_registrations()).value();
    // Only the kind and the window vary; the provider list is the same in each call, so a
    // different answer must come from one of those two.
    auto call = [&](const std::string& kind, const std::string& window) {
        test::ReplyProbe probe;
        EXPECT_TRUE(table.dispatch(host,
                                   CommandCall{"integration_set_collection_provider_ids",
                                               {{"kind", kind}, {"providerIds", {"codex"}}},
                                               false,
                                               window},
                                   probe.replier()));
        return probe.wait().value();
    };
    const std::string refused = "Command `integration_set_collection_provider_ids` can be used "
                                "only from the settings window.";

    // The empty label stands for a caller without a window name, which is refused like the named
    // ones.
    for (const char* window : {"tray-panel", "main", "token-history", ""}) {
        SCOPED_TRACE(window);
        auto enhanced = call("enhanced", window);
        EXPECT_FALSE(enhanced.ok);
        EXPECT_EQ(enhanced.value, refused);
    }
    // The lambda returns a copy, so the comparison runs on a value taken under the lock. Equality
    // with a default record shows that the refused calls stored nothing.
    EXPECT_EQ(host.integration->record.with([](auto& r) { return r; }),
              integration::StoredIntegration{});

    // From the settings window the body runs: without a connection it asks for one first.
    EXPECT_EQ(call("enhanced", "settings").value, "Save a connection configuration first.");

    // The basic kind needs neither the settings window nor a saved connection, which this host
    // still lacks.
    auto basic = call("basic", "tray-panel");
    ASSERT_TRUE(basic.ok) << basic.value.dump();
    EXPECT_EQ(basic.value["basicProviderIds"].dump(), R"(["codex"])");
    // An unknown kind is not stopped by the window check, even from the tray panel; it is turned
    // down for the kind itself.
    EXPECT_EQ(call("other", "tray-panel").value, "Unknown collection kind.");
}

} // namespace
} // namespace quenfold::desktop
