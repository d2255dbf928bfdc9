/*
 * Checks what a choice of collected agents does to the stored record, its file on disk and the
 * connector. A test builds an `Enhanced`, edits the record through `change`, calls
 * `set_collection_provider_ids` or `migrate_collection_controls`, then compares `on_disk` with
 * `in_memory`. For the enhanced kind, the commands the connector received are checked too, as that
 * path installs and disables plugins. Edits and removed files must come before the call, and a
 * `before` snapshot after them, since it describes the state the call starts from.
 */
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

// Each case starts with the switch on and `workbuddy` selected, which shows that the given list
// replaces the old one and is not merged with it. The switch follows the cleaned list: an empty
// one turns it off, one with an id left turns it on.
TEST(CollectionSelection, BasicKindStoresTheCleanedListAndItsSwitch) {
    struct Case {
        Ids ids;
        bool configured;
        Ids stored;
        bool enabled;
    };
    // In the third case `claude` becomes `claude_code`, `gemini` is dropped, the later
    // `claude_code` is then a duplicate and goes too, and `codex` keeps its place: four ids given,
    // two stored.
    const std::vector<Case> cases = {
        {{}, true, {}, false},
        {{"codex"}, false, {"codex"}, true}, // no connection needed
        {{"claude", "gemini", "claude_code", "codex"}, true, {"claude_code", "codex"}, true},
    };
    for (const auto& c : cases) {
        Enhanced e;
        e.change([&](qi::StoredIntegration& r) {
            r.basic_enabled = true;
            r.basic_provider_ids = {"workbuddy"};
            // An empty endpoint is how the record says that no connection is saved.
            if (!c.configured) {
                r.endpoint.clear();
            }
        });
        auto status = qi::set_collection_provider_ids(*e.state, "basic", c.ids);
        ASSERT_TRUE(status) << status.error();
        EXPECT_FALSE(status->enhanced_restart_required);
        const auto stored = e.on_disk();
        // Comparing whole records catches a field that reached only the file or only memory, so
        // the checks below can look at one side.
        EXPECT_EQ(stored, e.in_memory());
        EXPECT_EQ(stored.basic_provider_ids, c.stored);
        EXPECT_EQ(stored.basic_enabled, c.enabled);
        // Both flags are set even for the empty list of the first case, which keeps a deliberate
        // empty choice apart from a record where nothing was chosen yet.
        EXPECT_TRUE(stored.basic_provider_selection_initialized);
        EXPECT_TRUE(stored.basic_per_agent_controls_migrated);
        EXPECT_EQ(status->basic_provider_ids, c.stored);
    }
}

TEST(CollectionSelection, AnUnknownKindChangesNothing) {
    Enhanced e;
    const auto before = e.on_disk();
    // The kind is matched exactly: a capital letter, an empty string and a trailing space are each
    // refused, without trimming or case folding.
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
    // The request below cleans to this same list, because `claude` turns into `claude_code` and
    // `gemini` is dropped. The comparison is therefore made after cleaning, not on the ids as
    // given.
    e.change([](qi::StoredIntegration& r) { r.enhanced_provider_ids = {"claude_code"}; });
    const auto mtime = std::filesystem::last_write_time(e.state->paths.state_path);
    // Moving the file's time back an hour exposes a rewrite even if it stores the same bytes or
    // happens within one tick of the file clock.
    std::filesystem::last_write_time(e.state->paths.state_path, mtime - std::chrono::hours(1));
    auto status = qi::set_collection_provider_ids(*e.state, "enhanced", {"claude", "gemini"});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(std::filesystem::last_write_time(e.state->paths.state_path),
              mtime - std::chrono::hours(1));
    // Even the two flags stay false, as setting them would need a save.
    EXPECT_FALSE(e.in_memory().enhanced_provider_selection_initialized);
    EXPECT_FALSE(e.in_memory().enhanced_per_agent_controls_migrated);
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
    // Each case takes away exactly one precondition, so the expected sentence belongs to that one.
    // A missing endpoint and a missing token share theirs.
    const std::vector<Case> cases = {
        {"no endpoint", false, true, true, "Save a connection configuration first."},
        {"no token", true, false, true, "Save a connection configuration first."},
        {"no connector", true, true, false,
         "Install tethermill before enabling an Agent integration."},
    };
    for (const auto& c : cases) {
        Enhanced e(connector(json::object()), c.installed);
        e.change([&](qi::StoredIntegration& r) {
            // With an old error in place, the comparison with `before` also proves that a refusal
            // neither clears nor replaces it.
            r.last_enhanced_error = "earlier";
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
        // The refusal comes before a connector process starts, so nothing has to be undone.
        EXPECT_TRUE(e.fx.runs().empty()) << c.label;
    }
}

TEST(CollectionSelection, AddingANewAgentSetsItUpAndAsksForARestart) {
    // The connector knows only `claude`, which is also the stored selection. Of the two ids
    // requested below, just `codex` is new and needs an install.
    Enhanced e(connector({{"claude", plugin(true)}}));
    e.change([](qi::StoredIntegration& r) {
        r.enhanced_enabled = true;
        r.enhanced_provider_ids = {"claude_code"};
        r.enhanced_provider_selection_initialized = true;
        r.last_enhanced_error = "earlier";
        r.enhanced_update_error = "earlier update";
    });
    // The clock moves after the fixture is built, so the time stored as last checked can only have
    // been read during the call.
    e.clock.set_unix_seconds(k_t0 + 42);
    auto status = qi::set_collection_provider_ids(*e.state, "enhanced", {"claude", "codex"});
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->enhanced_restart_required);
    EXPECT_EQ(status->enhanced_state, qi::EnhancedState::Active);
    const auto commands = e.fx.commands();
    // Only the first three commands and their order are fixed; what follows the install may change
    // without breaking the test.
    ASSERT_GE(commands.size(), 3U);
    EXPECT_EQ(commands[0], "list"); // restart check
    EXPECT_EQ(commands[1], "list"); // the setup's own check
    EXPECT_EQ(commands[2], "install codex");
    const auto stored = e.on_disk();
    EXPECT_EQ(stored, e.in_memory());
    EXPECT_TRUE(stored.enhanced_enabled);
    EXPECT_EQ(stored.enhanced_provider_ids, (Ids{"claude_code", "codex"}));
    EXPECT_TRUE(stored.enhanced_per_agent_controls_migrated);
    // A successful setup clears both kinds of earlier error, that of the setup and that of the
    // update.
    EXPECT_EQ(stored.last_enhanced_error, std::nullopt);
    EXPECT_EQ(stored.enhanced_update_error, std::nullopt);
    EXPECT_EQ(stored.enhanced_version, "1.4.0");
    EXPECT_EQ(stored.enhanced_version_availability, "update_available");
    EXPECT_EQ(stored.enhanced_last_checked_at, static_cast<std::uint64_t>(k_t0 + 42));

    // Adding an agent whose plugin is already there needs no restart.
    Enhanced again(connector({{"codex", plugin(false)}}));
    // The id is new to the selection in both halves of this test. What differs is that this
    // connector already lists the plugin, and that decides the restart answer.
    auto updated = qi::set_collection_provider_ids(*again.state, "enhanced", {"codex"});
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_FALSE(updated->enhanced_restart_required);
}

// Removing needs less than adding: endpoint and token are both gone here, and the plugin is still
// disabled. Otherwise a user without a connection could not switch an agent off.
TEST(CollectionSelection, RemovingTheOnlyAgentDisablesItWithoutAToken) {
    Enhanced e(connector({{"codex", plugin(true)}}));
    e.change([](qi::StoredIntegration& r) {
        r.enhanced_enabled = true;
        r.enhanced_provider_ids = {"codex"};
        r.endpoint.clear();
    });
    std::filesystem::remove(e.state->paths.token_path);
    const auto removed = qi::set_collection_provider_ids(*e.state, "enhanced", {});
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(removed->enhanced_restart_required);
    // The status afterwards asks about no plugin: the selection is empty now.
    EXPECT_EQ(e.fx.commands(), Ids{"disable codex"});
    // The plugin's entry stays in the connector's state, switched off and not uninstalled.
    EXPECT_EQ(e.fx.plugin_state()["plugins"]["codex"]["enabled"], false);
    const auto stored = e.on_disk();
    EXPECT_FALSE(stored.enhanced_enabled);
    EXPECT_TRUE(stored.enhanced_provider_ids.empty());
    EXPECT_TRUE(stored.enhanced_provider_selection_initialized);
    EXPECT_TRUE(stored.enhanced_per_agent_controls_migrated);
}

TEST(CollectionSelection, ASecondAgentsFailedSetupKeepsTheOldSelection) {
    Enhanced e(connector(json::object()));
    // Only the second install is scripted to fail. Setup follows the order of the list, so `codex`
    // has succeeded by then.
    e.fx.set_scenario({{"install claude", {{"stderr", "no such plugin"}, {"exit", 1}}}});
    const auto status =
        qi::set_collection_provider_ids(*e.state, "enhanced", {"codex", "claude_code"});
    // The sentence uses the connector's name for the agent, `claude`, not the stored id
    // `claude_code`, and ends with what the command wrote to stderr.
    const std::string error = "claude integration setup failed: no such plugin";
    EXPECT_EQ(status.error(), error);
    const auto stored = e.on_disk();
    EXPECT_EQ(stored, e.in_memory());
    // The error is saved although the selection is not, so a failed setup still writes the file.
    EXPECT_EQ(stored.last_enhanced_error, error);
    EXPECT_TRUE(stored.enhanced_provider_ids.empty());
    EXPECT_FALSE(stored.enhanced_provider_selection_initialized);
    EXPECT_FALSE(stored.enhanced_enabled);
    EXPECT_EQ(stored.enhanced_version, std::nullopt);
    // The first agent stays set up.
    const json codex = e.fx.plugin_state()["plugins"]["codex"];
    EXPECT_EQ(codex["enabled"], true);
}

// For a kind not yet migrated the old switch decides. Off gives an empty list, whatever was
// stored; on keeps the cleaned stored list, or takes the offered ids if nothing usable is left.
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
    // `gemini` is offered but dropped in cleaning, so falling back to this list gives `codex`,
    // `claude_code`, in the offered order.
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
        // No connector is installed, so migration has to settle the lists from the record alone.
        Enhanced e(connector(json::object()), false);
        e.change([&](qi::StoredIntegration& r) {
            r.basic_enabled = c.basic_on;
            r.basic_provider_ids = c.basic_ids;
            r.enhanced_enabled = c.enhanced_on;
            r.enhanced_provider_ids = c.enhanced_ids;
            r.enhanced_per_agent_controls_migrated = c.enhanced_migrated;
        });
        auto status = qi::migrate_collection_controls(*e.state, offered);
        ASSERT_TRUE(status) << c.label << ": " << status.error();
        const auto stored = e.on_disk();
        EXPECT_EQ(stored, e.in_memory()) << c.label;
        EXPECT_EQ(stored.basic_provider_ids, c.basic_after) << c.label;
        EXPECT_EQ(stored.basic_enabled, !c.basic_after.empty()) << c.label;
        EXPECT_TRUE(stored.basic_provider_selection_initialized) << c.label;
        EXPECT_TRUE(stored.basic_per_agent_controls_migrated) << c.label;
        EXPECT_EQ(stored.enhanced_provider_ids, c.enhanced_after) << c.label;
        // A migrated kind keeps its switch as it was: the third case stays off with `workbuddy`
        // still listed. Otherwise the switch says whether the new list has an entry.
        EXPECT_EQ(stored.enhanced_enabled,
                  c.enhanced_migrated ? c.enhanced_on : !c.enhanced_after.empty())
            << c.label;
        EXPECT_EQ(stored.enhanced_provider_selection_initialized, !c.enhanced_migrated) << c.label;
    }

    // Both kinds migrated: nothing changes, but the file is written again.
    Enhanced done(connector(json::object()), false);
    done.change([](qi::StoredIntegration& r) {
        r.basic_per_agent_controls_migrated = true;
        r.enhanced_per_agent_controls_migrated = true;
        r.basic_enabled = true;
    });
    const auto before = done.in_memory();
    // With the file removed first, the comparison below can only hold if the call wrote it again.
    std::filesystem::remove(done.state->paths.state_path);
    ASSERT_TRUE(qi::migrate_collection_controls(*done.state, offered));
    EXPECT_EQ(done.on_disk(), before);
    EXPECT_TRUE(done.fx.runs().empty());
}

} // namespace
