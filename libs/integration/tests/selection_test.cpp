#include <quenfold/integration/selection.hpp>

#include "connected.hpp"

#include <gtest/gtest.h>

namespace qi = quenfold::integration;
using nlohmann::json;

namespace {

using qi::testing::connector;
using qi::testing::Enhanced;
using qi::testing::k_t0;
using qi::testing::plugin;
using Ids = std::vector<std::string>;

TEST(CollectionSelection, BasicKindStoresTheCleanedListAndItsSwitch) {
    struct Case {
        Ids ids;
        bool configured;
        Ids stored;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {{}, true, {}, false},
        {{"codex"}, false, {"codex"}, true}, // no connection needed
        {{"claude", "gemini", "claude_code", "codex"}, true, {"claude_code", "codex"}, true},
    };
    for (const auto& c : cases) {
        Enhanced e;
        e.change([&](qi::StoredIntegration& r) {
            r.basicEnabled = true;
            r.basicProviderIds = {"workbuddy"};
            if (!c.configured) {
                r.endpoint.clear();
            }
        });
        auto status = qi::set_collection_provider_ids(*e.state, "basic", c.ids);
        ASSERT_TRUE(status) << status.error();
        EXPECT_FALSE(status->enhancedRestartRequired);
        const auto stored = e.on_disk();
        EXPECT_EQ(stored, e.in_memory());
        EXPECT_EQ(stored.basicProviderIds, c.stored);
        EXPECT_EQ(stored.basicEnabled, c.enabled);
        EXPECT_TRUE(stored.basicProviderSelectionInitialized);
        EXPECT_TRUE(stored.basicPerAgentControlsMigrated);
        EXPECT_EQ(status->basicProviderIds, c.stored);
    }
}

TEST(CollectionSelection, AnUnknownKindChangesNothing) {
    Enhanced e;
    const auto before = e.on_disk();
    for (const char* kind : {"Basic", "", "enhanced "}) {
        EXPECT_EQ(qi::set_collection_provider_ids(*e.state, kind, {"codex"}).error(),
                  "Unknown collection kind.");
    }
    EXPECT_EQ(e.on_disk(), before);
    EXPECT_EQ(e.in_memory(), before);
    EXPECT_TRUE(e.fx.runs().empty());
}

TEST(CollectionSelection, EnhancedWithoutChangeRunsAndWritesNothing) {
    Enhanced e(connector({{"claude", plugin(true)}}));
    e.change([](qi::StoredIntegration& r) { r.enhancedProviderIds = {"claude_code"}; });
    const auto mtime = std::filesystem::last_write_time(e.state->paths.state_path);
    std::filesystem::last_write_time(e.state->paths.state_path, mtime - std::chrono::hours(1));
    auto status = qi::set_collection_provider_ids(*e.state, "enhanced", {"claude", "gemini"});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(std::filesystem::last_write_time(e.state->paths.state_path),
              mtime - std::chrono::hours(1));
    EXPECT_FALSE(e.in_memory().enhancedProviderSelectionInitialized);
    EXPECT_FALSE(e.in_memory().enhancedPerAgentControlsMigrated);
    // Only the status asked the connector.
    EXPECT_EQ(e.fx.commands(), Ids{"status claude"});
}

TEST(CollectionSelection, AddingNeedsAConnectionATokenAndTheConnector) {
    struct Case {
        std::string label;
        bool connected;
        bool token;
        bool installed;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no endpoint", false, true, true, "Save a connection configuration first."},
        {"no token", true, false, true, "Save a connection configuration first."},
        {"no connector", true, true, false,
         "Install tethermill before enabling an Agent integration."},
    };
    for (const auto& c : cases) {
        Enhanced e(connector(json::object()), c.installed);
        e.change([&](qi::StoredIntegration& r) {
            r.lastEnhancedError = "earlier";
            if (!c.connected) {
                r.endpoint.clear();
            }
        });
        if (!c.token) {
            std::filesystem::remove(e.state->paths.token_path);
        }
        const auto before = e.on_disk();
        EXPECT_EQ(qi::set_collection_provider_ids(*e.state, "enhanced", {"codex"}).error(), c.error)
            << c.label;
        EXPECT_EQ(e.on_disk(), before) << c.label;
        EXPECT_EQ(e.in_memory(), before) << c.label;
        EXPECT_TRUE(e.fx.runs().empty()) << c.label;
    }
}

TEST(CollectionSelection, AddingANewAgentSetsItUpAndAsksForARestart) {
    Enhanced e(connector({{"claude", plugin(true)}}));
    e.change([](qi::StoredIntegration& r) {
        r.enhancedEnabled = true;
        r.enhancedProviderIds = {"claude_code"};
        r.enhancedProviderSelectionInitialized = true;
        r.lastEnhancedError = "earlier";
        r.enhancedUpdateError = "earlier update";
    });
    e.clock.set_unix_seconds(k_t0 + 42);
    auto status = qi::set_collection_provider_ids(*e.state, "enhanced", {"claude", "codex"});
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->enhancedRestartRequired);
    EXPECT_EQ(status->enhancedState, "active");
    const auto commands = e.fx.commands();
    ASSERT_GE(commands.size(), 3U);
    EXPECT_EQ(commands[0], "list"); // restart check
    EXPECT_EQ(commands[1], "list"); // the setup's own check
    EXPECT_EQ(commands[2], "install codex");
    const auto stored = e.on_disk();
    EXPECT_EQ(stored, e.in_memory());
    EXPECT_TRUE(stored.enhancedEnabled);
    EXPECT_EQ(stored.enhancedProviderIds, (Ids{"claude_code", "codex"}));
    EXPECT_TRUE(stored.enhancedPerAgentControlsMigrated);
    EXPECT_EQ(stored.lastEnhancedError, std::nullopt);
    EXPECT_EQ(stored.enhancedUpdateError, std::nullopt);
    EXPECT_EQ(stored.enhancedVersion, "1.4.0");
    EXPECT_EQ(stored.enhancedVersionAvailability, "update_available");
    EXPECT_EQ(stored.enhancedLastCheckedAt, static_cast<std::uint64_t>(k_t0 + 42));

    // Adding an agent whose plugin is already there needs no restart.
    Enhanced again(connector({{"codex", plugin(false)}}));
    auto updated = qi::set_collection_provider_ids(*again.state, "enhanced", {"codex"});
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_FALSE(updated->enhancedRestartRequired);
}

TEST(CollectionSelection, RemovingTheOnlyAgentDisablesItWithoutAToken) {
    Enhanced e(connector({{"codex", plugin(true)}}));
    e.change([](qi::StoredIntegration& r) {
        r.enhancedEnabled = true;
        r.enhancedProviderIds = {"codex"};
        r.endpoint.clear();
    });
    std::filesystem::remove(e.state->paths.token_path);
    const auto removed = qi::set_collection_provider_ids(*e.state, "enhanced", {});
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(removed->enhancedRestartRequired);
    // The status afterwards asks about no plugin: the selection is empty now.
    EXPECT_EQ(e.fx.commands(), Ids{"disable codex"});
    EXPECT_EQ(e.fx.plugin_state()["plugins"]["codex"]["enabled"], false);
    const auto stored = e.on_disk();
    EXPECT_FALSE(stored.enhancedEnabled);
    EXPECT_TRUE(stored.enhancedProviderIds.empty());
    EXPECT_TRUE(stored.enhancedProviderSelectionInitialized);
    EXPECT_TRUE(stored.enhancedPerAgentControlsMigrated);
}

TEST(CollectionSelection, ASecondAgentsFailedSetupKeepsTheOldSelection) {
    Enhanced e(connector(json::object()));
    e.fx.set_scenario({{"install claude", {{"stderr", "no such plugin"}, {"exit", 1}}}});
    const auto status =
        qi::set_collection_provider_ids(*e.state, "enhanced", {"codex", "claude_code"});
    const std::string error = "claude integration setup failed: no such plugin";
    EXPECT_EQ(status.error(), error);
    const auto stored = e.on_disk();
    EXPECT_EQ(stored, e.in_memory());
    EXPECT_EQ(stored.lastEnhancedError, error);
    EXPECT_TRUE(stored.enhancedProviderIds.empty());
    EXPECT_FALSE(stored.enhancedProviderSelectionInitialized);
    EXPECT_FALSE(stored.enhancedEnabled);
    EXPECT_EQ(stored.enhancedVersion, std::nullopt);
    // The first agent stays set up.
    const json codex = e.fx.plugin_state()["plugins"]["codex"];
    EXPECT_EQ(codex["enabled"], true);
}

TEST(CollectionSelection, MigrationDerivesEachKindOnceFromItsOldSwitch) {
    struct Case {
        std::string label;
        bool basic_on;
        Ids basic_ids;
        bool enhanced_on;
        Ids enhanced_ids;
        bool enhanced_migrated;
        Ids basic_after;
        Ids enhanced_after;
    };
    const Ids offered = {"codex", "claude", "gemini"};
    const std::vector<Case> cases = {
        {"on with a list",
         true,
         {"claude", "codex"},
         true,
         {},
         false,
         {"claude_code", "codex"},
         {"codex", "claude_code"}},
        {"on with an unusable list",
         true,
         {"foo"},
         false,
         {"codex"},
         false,
         {"codex", "claude_code"},
         {}},
        {"enhanced already migrated",
         false,
         {"codex"},
         false,
         {"workbuddy"},
         true,
         {},
         {"workbuddy"}},
    };
    for (const auto& c : cases) {
        Enhanced e(connector(json::object()), false);
        e.change([&](qi::StoredIntegration& r) {
            r.basicEnabled = c.basic_on;
            r.basicProviderIds = c.basic_ids;
            r.enhancedEnabled = c.enhanced_on;
            r.enhancedProviderIds = c.enhanced_ids;
            r.enhancedPerAgentControlsMigrated = c.enhanced_migrated;
        });
        auto status = qi::migrate_collection_controls(*e.state, offered);
        ASSERT_TRUE(status) << c.label << ": " << status.error();
        const auto stored = e.on_disk();
        EXPECT_EQ(stored, e.in_memory()) << c.label;
        EXPECT_EQ(stored.basicProviderIds, c.basic_after) << c.label;
        EXPECT_EQ(stored.basicEnabled, !c.basic_after.empty()) << c.label;
        EXPECT_TRUE(stored.basicProviderSelectionInitialized) << c.label;
        EXPECT_TRUE(stored.basicPerAgentControlsMigrated) << c.label;
        EXPECT_EQ(stored.enhancedProviderIds, c.enhanced_after) << c.label;
        EXPECT_EQ(stored.enhancedEnabled,
                  c.enhanced_migrated ? c.enhanced_on : !c.enhanced_after.empty())
            << c.label;
        EXPECT_EQ(stored.enhancedProviderSelectionInitialized, !c.enhanced_migrated) << c.label;
    }

    // Both kinds migrated: nothing changes, but the file is written again.
    Enhanced done(connector(json::object()), false);
    done.change([](qi::StoredIntegration& r) {
        r.basicPerAgentControlsMigrated = true;
        r.enhancedPerAgentControlsMigrated = true;
        r.basicEnabled = true;
    });
    const auto before = done.in_memory();
    std::filesystem::remove(done.state->paths.state_path);
    ASSERT_TRUE(qi::migrate_collection_controls(*done.state, offered));
    EXPECT_EQ(done.on_disk(), before);
    EXPECT_TRUE(done.fx.runs().empty());
}

} // namespace
