#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_table.hpp"
#include "commands.hpp"
#include "engine_bridge.hpp"
#include "integration_commands.hpp"
#include "test_host.hpp"
#include <quenfold/testing/temp_dir.hpp>

namespace quenfold::desktop {
namespace {

using nlohmann::json;

std::shared_ptr<DesktopEngine> make_engine() {
    return std::make_shared<DesktopEngine>(engine::UsageEngine{});
}

TEST(IntegrationDiagnosticsPreStep, SummarisesTheLastSnapshotsReply) {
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
    EXPECT_EQ(snapshot_diagnostics_summary(json::object()),
              "Agent usage diagnostics: snapshots.refresh");
}

TEST(IntegrationDiagnosticsPreStep, ReadsBothCachesOnlyForBasic) {
    auto engine = make_engine();
    auto empty = gather_diagnostics_inputs(*engine, "basic");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->snapshot_diagnostics);
    EXPECT_FALSE(empty->usage_payload);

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
    EXPECT_EQ(gather_diagnostics_inputs(*engine, "basic").error(),
              "Quenfold usage cache lock was poisoned.");
    for (const char* kind : {"Basic", "enhanced", ""}) {
        auto skipped = gather_diagnostics_inputs(*engine, kind);
        ASSERT_TRUE(skipped) << kind;
        EXPECT_FALSE(skipped->snapshot_diagnostics || skipped->usage_payload) << kind;
    }
    EXPECT_THROW(engine->snapshot_diagnostics.write([](auto&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(gather_diagnostics_inputs(*engine, "basic").error(),
              "Quenfold snapshot diagnostics lock was poisoned.");
}

TEST(IntegrationBodies, StatusAndDiagnosticsAnswerFromTheState) {
    quenfold::testing::TempDir dir;
    common::Environment env;
    env.set("HOME", dir.path().string());
    env.set("HTTPS_PROXY", "http://proxy");
    auto state = integration::build_service_integration_state(dir.path(), env, {});
    ASSERT_TRUE(state) << state.error();
    auto status = integration_status(**state);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["enhancedState"], "not_installed");
    EXPECT_EQ((*status)["basicState"], "disabled");
    EXPECT_EQ(status->begin().key(), "endpoint");

    BasicDiagnosticsInputs inputs;
    inputs.snapshot_diagnostics = "Agent usage diagnostics: snapshots.refresh";
    auto report = integration_diagnostics(**state, "basic", inputs);
    ASSERT_TRUE(report);
    const std::string text = report->get<std::string>();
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
    auto call = [&](const std::string& name, json args) {
        test::ReplyProbe probe;
        EXPECT_TRUE(table.dispatch(host, CommandCall{name, std::move(args)}, probe.replier()));
        return probe.wait().value();
    };

    auto missing = call("integration_diagnostics", {{"kind", "basic"}});
    EXPECT_EQ(missing.value, "state not managed for field `integrationState` on command "
                             "`integration_diagnostics`. You must call `.manage()` before using "
                             "this command");
    common::Environment env;
    env.set("HOME", dir.path().string());
    host.integration =
        *integration::build_service_integration_state(dir.path(), env, integration::CodexLocator{});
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

    EXPECT_THROW(host.integration->record.with([](auto&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(call("integration_status", json::object()).value,
              "Service Integration state lock was poisoned.");
}

} // namespace
} // namespace quenfold::desktop
