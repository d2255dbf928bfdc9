/*
 * Runs the commands that set up, switch and update agent plugins against a fake connector, and
 * checks which connector commands ran, in which order, and what was stored. The argument of
 * connector() describes the plugins the fake starts with, and set_scenario replaces its answer to
 * a chosen command so that one step fails. The switch tests compare the record on disk with the
 * one in memory, since a command has to change both or neither. The last test holds the connector
 * lock to let a second writer in while a command waits.
 */
#include <quenfold/integration/connector_update.hpp>
#include <quenfold/integration/enhanced.hpp>
#include <quenfold/integration/selection.hpp>

#include "connected.hpp"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace qi = quenfold::integration;
using nlohmann::json;

namespace {

using qi::testing::connector;
using qi::testing::Enhanced;
using qi::testing::k_bullets;
using qi::testing::k_config_codex;
using qi::testing::k_t0;
using qi::testing::plugin;

// The first list decides between "install" and "update". Configuring and enabling follow, "--help"
// comes before the choice of "doctor" or a second list as the check, and "version" is last.
TEST(EnhancedSetup, RunsEachStepInOrderWithAndWithoutDoctor) {
    struct Case {
        std::string label;
        json plugins;
        // Whether the fake offers the doctor command.
        bool doctor;
        std::vector<std::string> commands;
    };
    // In the second case the plugin is listed although it is disabled, and being listed is enough
    // for "update" instead of "install".
    const std::vector<Case> cases = {
        {"new plugin, doctor",
         json::object(),
         true,
         {"list", "install codex", k_config_codex, "enable codex", "--help", "doctor codex",
          "version"}},
        {"installed plugin, no doctor: a second list verifies",
         {{"codex", plugin(false)}},
         false,
         {"list", "update codex", k_config_codex, "enable codex", "--help", "list", "version"}},
    };
    for (const auto& c : cases) {
        Enhanced e(connector(c.plugins, c.doctor));
        auto report = qi::setup_enhanced_agents(*e.state, e.in_memory(), "tok-123");
        ASSERT_TRUE(report) << c.label << ": " << report.error();
        EXPECT_EQ(report->version, "1.4.0") << c.label;
        EXPECT_EQ(report->latest_version, "1.5.0") << c.label;
        EXPECT_EQ(report->availability, "update_available") << c.label;
        EXPECT_EQ(e.fx.commands(), c.commands) << c.label;
        const auto runs = e.fx.runs();
        // Run 0 is the list, so run 1 is the install or update, which gets a "Y" on stdin to
        // confirm. Run 2, the configuration, gets no input.
        EXPECT_EQ(runs.at(1)["stdin"], "Y\n") << c.label;
        EXPECT_EQ(runs.at(2)["stdin"], "") << c.label;
        // Reads the fake's own plugin state, which proves that the token and the user reached the
        // plugin and were not merely passed on some command line.
        const json codex = e.fx.plugin_state()["plugins"]["codex"];
        EXPECT_EQ(codex["enabled"], true) << c.label;
        EXPECT_EQ(codex["config"]["x-token"], "tok-123") << c.label;
        // Two plain strings make a JSON array here. It would become an object only if each element
        // were itself a pair starting with a string.
        EXPECT_EQ(codex["config"]["tags"], json({"user_id=u-1", "user_name=Dana"})) << c.label;
    }
}

TEST(EnhancedSetup, EachFailingStepStopsWithItsText) {
    // The token stands in both output streams, so each error text built from this step has to mask
    // it twice.
    const json fails_with_token = {
        {"stdout", "using tok-123"}, {"stderr", "x_token=tok-123"}, {"exit", 1}};
    // The message is stdout, a newline, then stderr. The "x_token=" spelling also comes out as
    // "X-Token: " in front of the bullets.
    const std::string masked = "using " + k_bullets + "\nX-Token: " + k_bullets;
    struct Case {
        std::string failing;
        json step;
        bool doctor;
        std::string error;
        // Connector runs up to and including the failing one. For "doctor codex" these are list,
        // install, configure, enable, --help and doctor, so 6.
        std::size_t runs;
    };
    // The list, install, configure, enable and doctor failures each get their own prefix, while a
    // version failure passes the connector's text through bare. An "unknown command" answer is
    // replaced by advice to update, and the upper-case "CONFIG" shows that letter case does not
    // matter there.
    const std::vector<Case> cases = {
        {"list", fails_with_token, true, "Could not list installed Connector plugins: " + masked,
         1},
        {"install codex", fails_with_token, true, "codex integration setup failed: " + masked, 2},
        {k_config_codex, fails_with_token, true,
         "Could not refresh the codex integration configuration: " + masked, 3},
        {"enable codex", fails_with_token, true,
         "Could not enable the codex integration: " + masked, 4},
        {"doctor codex", fails_with_token, true, "Connector verification failed: " + masked, 6},
        // Without doctor the second list must name the plugin; a first list that names nothing
        // also means "install".
        {"list",
         {{"stdout", "Installed plugins:"}},
         false,
         "The Connector did not report an installed codex integration.",
         6},
        {"version", {{"stderr", "offline"}, {"exit", 3}}, true, "offline", 7},
        {"install codex",
         {{"stderr", "Error: unknown command \"CONFIG\""}, {"exit", 1}},
         true,
         "The connector version is too old. Update the connector, then try enabling the Agent "
         "again.",
         2},
    };
    for (const auto& c : cases) {
        // The fake starts with no plugins, so setup takes the install path and the run counts in
        // the table hold.
        Enhanced e(connector(json::object(), c.doctor));
        e.fx.set_scenario({{c.failing, c.step}});
        auto report = qi::setup_enhanced_agents(*e.state, e.in_memory(), "tok-123");
        ASSERT_FALSE(report) << c.failing;
        EXPECT_EQ(report.error(), c.error) << c.failing;
        EXPECT_EQ(e.fx.runs().size(), c.runs) << c.failing;
    }

    // The false leaves the connector uninstalled. Setup must notice that before it starts any
    // process.
    Enhanced absent(connector(json::object()), false);
    EXPECT_EQ(qi::setup_enhanced_agents(*absent.state, absent.in_memory(), "tok-123").error(),
              "Install tethermill before enabling an Agent integration.");
    EXPECT_TRUE(absent.fx.runs().empty());
}

TEST(EnhancedSetup, AgentSwitchAndPluginList) {
    Enhanced e(connector({{"claude", plugin(true)}}));
    // The fake lists plugins by their display name, "Claude".
    EXPECT_EQ(qi::list_connector_plugins(*e.state, "claude"), true);
    // A plugin that is not listed is a successful answer of false, not an error.
    EXPECT_EQ(qi::list_connector_plugins(*e.state, "codex"), false);
    EXPECT_TRUE(qi::set_connector_agent_enabled(*e.state, "claude", false));
    EXPECT_EQ(e.fx.plugin_state()["plugins"]["claude"]["enabled"], false);
    // Enabling needs the plugin to be there, so the connector's complaint becomes an error. The
    // same complaint is accepted when disabling.
    EXPECT_EQ(qi::set_connector_agent_enabled(*e.state, "codex", true).error(),
              "Could not enable the codex integration: plugin codex is not installed");
    // Disabling a plugin that is not there is done already; other failures are not.
    EXPECT_TRUE(qi::set_connector_agent_enabled(*e.state, "codex", false));
    e.fx.set_scenario({{"disable claude", {{"stderr", "daemon busy"}, {"exit", 1}}}});
    EXPECT_EQ(qi::set_connector_agent_enabled(*e.state, "claude", false).error(),
              "Could not disable the claude integration: daemon busy");

    // With no connector, disabling has nothing to do and succeeds, while enabling fails. Neither
    // starts a process.
    Enhanced absent(connector(json::object()), false);
    EXPECT_TRUE(qi::set_connector_agent_enabled(*absent.state, "codex", false));
    EXPECT_EQ(qi::set_connector_agent_enabled(*absent.state, "codex", true).error(),
              "tethermill is not installed.");
    EXPECT_TRUE(absent.fx.runs().empty());
}

TEST(EnhancedSwitch, SwitchingOnSetsUpTheSelectionAndReportsARestartForNewPlugins) {
    struct Case {
        // No value means the caller names no agents, and a record that never chose then falls back
        // to codex.
        std::optional<std::vector<std::string>> ids;
        json plugins;
        std::vector<std::string> stored;
        std::string set_up; // the plugin installed or updated
        // True when a plugin had to be installed. An update of a plugin that was already listed
        // asks for no restart.
        bool restart;
    };
    // The ids "claude" and "claude_code" mean the same agent: giving both stores a single
    // "claude_code", and the connector is called with "claude".
    const std::vector<Case> cases = {
        {std::nullopt, json::object(), {"codex"}, "install codex", true},
        // A record that never chose stands for codex, whose plugin is not there to disable.
        {std::vector<std::string>{"claude", "claude_code"},
         json::object(),
         {"claude_code"},
         "install claude",
         true},
        {std::vector<std::string>{"claude_code"},
         {{"claude", plugin(false)}},
         {"claude_code"},
         "update claude",
         false},
    };
    for (const auto& c : cases) {
        Enhanced e(connector(c.plugins));
        // Old errors are planted so that the checks below can tell cleared fields from fields that
        // were never set.
        e.change([](qi::StoredIntegration& r) {
            r.last_enhanced_error = "old failure";
            r.enhanced_update_error = "old update failure";
        });
        auto status = qi::set_enhanced_enabled(*e.state, true, c.ids);
        ASSERT_TRUE(status) << c.set_up << ": " << status.error();
        EXPECT_EQ(status->enhanced_restart_required, c.restart) << c.set_up;
        EXPECT_EQ(status->enhanced_state, qi::EnhancedState::Active) << c.set_up;
        const auto commands = e.fx.commands();
        // Searches the whole list because only the presence of the install or update matters here.
        // The order of the steps is checked by the setup test.
        EXPECT_NE(std::find(commands.begin(), commands.end(), c.set_up), commands.end())
            << c.set_up;
        const auto stored = e.on_disk();
        EXPECT_EQ(stored, e.in_memory());
        EXPECT_TRUE(stored.enhanced_enabled);
        EXPECT_EQ(stored.enhanced_provider_ids, c.stored);
        EXPECT_TRUE(stored.enhanced_provider_selection_initialized);
        EXPECT_EQ(stored.last_enhanced_error, std::nullopt);
        EXPECT_EQ(stored.enhanced_update_error, std::nullopt);
        EXPECT_EQ(stored.enhanced_version, "1.4.0");
        EXPECT_EQ(stored.enhanced_latest_version, "1.5.0");
        EXPECT_EQ(stored.enhanced_version_availability, "update_available");
        // The check time equals a fixed constant, so the command takes it from the state's clock
        // and not from the system's.
        EXPECT_EQ(stored.enhanced_last_checked_at, static_cast<std::uint64_t>(k_t0));
    }
}

// A refused request leaves no error in the record either, unlike a setup that fails after the
// connector has run.
TEST(EnhancedSwitch, RefusalsBeforeAnyConnectorRunStoreNothing) {
    struct Case {
        std::vector<std::string> ids;
        bool token;
        std::string user;
        std::string error;
    };
    // Ids are matched exactly, so "Codex" is as unsupported as "gemini". A missing token file and
    // an empty user name both count as having no connection.
    const std::vector<Case> cases = {
        {{"gemini", "Codex"},
         true,
         "Dana",
         "No supported detected Agent is available for enhanced collection."},
        {{"codex"}, false, "Dana", "Save a connection configuration first."},
        {{"codex"}, true, "", "Save a connection configuration first."},
    };
    for (const auto& c : cases) {
        Enhanced e(connector(json::object()));
        e.change([&](qi::StoredIntegration& r) { r.user_name = c.user; });
        if (!c.token) {
            std::filesystem::remove(e.state->paths.token_path);
        }
        // Taken after the case's own change, so the comparison covers only what the call under
        // test does.
        const auto before = e.on_disk();
        EXPECT_EQ(qi::set_enhanced_enabled(*e.state, true, c.ids).error(), c.error);
        EXPECT_EQ(e.on_disk(), before);
        EXPECT_EQ(e.in_memory(), before);
        EXPECT_TRUE(e.fx.runs().empty());
    }
}

// A changed selection disables the plugins that fell out of it before it sets up the new ones. The
// list at index 2, between the two, is the one that setup itself begins with.
TEST(EnhancedSwitch, ChangingTheSelectionDisablesTheDroppedPluginFirst) {
    Enhanced e(connector({{"codex", plugin(true)}}));
    e.change([](qi::StoredIntegration& r) {
        r.enhanced_enabled = true;
        r.enhanced_provider_ids = {"codex"};
        r.enhanced_provider_selection_initialized = true;
    });
    auto status = qi::set_enhanced_enabled(*e.state, true, std::vector<std::string>{"claude"});
    ASSERT_TRUE(status) << status.error();
    const auto commands = e.fx.commands();
    ASSERT_GE(commands.size(), 3U);
    EXPECT_EQ(commands[0], "list"); // restart check
    EXPECT_EQ(commands[1], "disable codex");
    EXPECT_EQ(commands[3], "install claude");
    // The dropped plugin stays installed and is only disabled.
    EXPECT_EQ(e.fx.plugin_state()["plugins"]["codex"]["enabled"], false);
    EXPECT_EQ(e.in_memory().enhanced_provider_ids, std::vector<std::string>{"claude_code"});
}

TEST(EnhancedSwitch, SwitchingOffKeepsTheSelection) {
    {
        Enhanced e(connector({{"codex", plugin(true)}, {"claude", plugin(true)}}));
        e.change([](qi::StoredIntegration& r) {
            r.enhanced_enabled = true;
            r.enhanced_provider_ids = {"claude_code", "codex"};
            r.enhanced_provider_selection_initialized = true;
            r.last_enhanced_error = "x";
        });
        // The ids passed when switching off are ignored. Only codex is named here, yet both stored
        // agents are disabled and both stay selected for the next switch-on.
        auto status = qi::set_enhanced_enabled(*e.state, false, std::vector<std::string>{"codex"});
        ASSERT_TRUE(status) << status.error();
        EXPECT_FALSE(status->enhanced_restart_required);
        EXPECT_EQ(status->enhanced_state, qi::EnhancedState::Disabled);
        // The disable runs follow the stored order, claude before codex. The status runs after
        // them serve the status that the call returns.
        EXPECT_EQ(e.fx.commands(), (std::vector<std::string>{"disable claude", "disable codex",
                                                             "status claude", "status codex"}));
        const auto stored = e.on_disk();
        EXPECT_FALSE(stored.enhanced_enabled);
        EXPECT_EQ(stored.enhanced_provider_ids, (std::vector<std::string>{"claude_code", "codex"}));
        EXPECT_EQ(stored.last_enhanced_error, std::nullopt);
    }
    {
        // Without a connector nothing runs, and both errors go.
        Enhanced e(connector(json::object()), false);
        e.change([](qi::StoredIntegration& r) {
            r.enhanced_enabled = true;
            r.last_enhanced_error = "x";
            r.enhanced_update_error = "y";
        });
        ASSERT_TRUE(qi::set_enhanced_enabled(*e.state, false, std::nullopt));
        EXPECT_TRUE(e.fx.runs().empty());
        const auto stored = e.on_disk();
        EXPECT_FALSE(stored.enhanced_enabled);
        EXPECT_EQ(stored.last_enhanced_error, std::nullopt);
        EXPECT_EQ(stored.enhanced_update_error, std::nullopt);
        // Switching off must not turn the codex fallback into a stored choice, so the empty
        // selection stays empty.
        EXPECT_EQ(stored.enhanced_provider_ids, std::vector<std::string>{});
    }
}

// Only the error is saved. The attempted selection, its initialized flag and the switch keep their
// old values, so a failed try cannot look like a user's choice.
TEST(EnhancedSwitch, AFailedSetupKeepsTheOldSwitchAndStoresTheError) {
    Enhanced e(connector(json::object()));
    e.fx.set_scenario({{"install codex", {{"stderr", "disk full"}, {"exit", 1}}}});
    const std::string error = "codex integration setup failed: disk full";
    auto status = qi::set_enhanced_enabled(*e.state, true, std::nullopt);
    EXPECT_EQ(status.error(), error);
    const auto stored = e.on_disk();
    EXPECT_EQ(stored, e.in_memory());
    EXPECT_FALSE(stored.enhanced_enabled);
    EXPECT_TRUE(stored.enhanced_provider_ids.empty());
    EXPECT_FALSE(stored.enhanced_provider_selection_initialized);
    EXPECT_EQ(stored.last_enhanced_error, error);
    // Setup stopped at the install, before the version step, so there is no version to store.
    EXPECT_EQ(stored.enhanced_version, std::nullopt);

    // The switch is off, yet the stored error makes the state Failed and not Disabled, and its
    // text becomes the message.
    auto shown = qi::refresh_integration_status(*e.state);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->enhanced_state, qi::EnhancedState::Failed);
    EXPECT_EQ(shown->enhanced_message, error);
}

// An exception inside with_record may leave the record half changed. The lock then stays poisoned,
// and later commands report that instead of using the record.
TEST(EnhancedSwitch, APoisonedStateLockRejects) {
    Enhanced e(connector(json::object()));
    // The exception itself still reaches the caller, and only the calls after it see the poisoned
    // lock.
    EXPECT_THROW(
        (void)qi::with_record(*e.state,
                              [](qi::StoredIntegration&) -> int { throw std::runtime_error("x"); }),
        std::runtime_error);
    EXPECT_EQ(qi::set_enhanced_enabled(*e.state, true, std::nullopt).error(),
              "Service Integration state lock was poisoned.");
    // The lock error comes back even for the kind "nope", so the record is read before the
    // arguments are judged.
    EXPECT_EQ(qi::set_collection_provider_ids(*e.state, "nope", {}).error(),
              "Service Integration state lock was poisoned.");
    EXPECT_EQ(qi::refresh_enhanced_version(*e.state, true).error(),
              "Service Integration state lock was poisoned.");
}

} // namespace

namespace {

// Changes saved by another command while the connector work waits or runs survive the save of
// the outcome.
TEST(EnhancedCommands, KeepWhatAnotherCommandSavedDuringTheConnectorWork) {
    using Run = std::function<bool(qi::ServiceIntegrationState&)>;
    // Each entry reduces a command to success or failure, so one loop can test different result
    // types. All of them have to wait for the connector lock.
    const std::vector<std::pair<std::string, Run>> cases = {
        {"switch on",
         [](qi::ServiceIntegrationState& s) {
             return qi::set_enhanced_enabled(s, true, std::nullopt).has_value();
         }},
        {"add an agent",
         [](qi::ServiceIntegrationState& s) {
             return qi::set_collection_provider_ids(s, "enhanced", {"codex"}).has_value();
         }},
        {"refresh the version",
         [](qi::ServiceIntegrationState& s) {
             return qi::refresh_enhanced_version(s, true).has_value();
         }},
        {"update the connector",
         [](qi::ServiceIntegrationState& s) {
             return qi::update_enhanced_connector(s).has_value();
         }},
    };
    // Plain references: clang before 16 cannot capture structured bindings in the lambdas below.
    for (const auto& test_case : cases) {
        const std::string& label = test_case.first;
        const Run& run = test_case.second;
        Enhanced e;
        // Declared outside the callback because the join has to wait until the lock is released.
        // Joining inside would deadlock, as the command waits for that same lock.
        std::thread command;
        // Holding the connector lock keeps the command at its first run, after its copy of the
        // record was taken.
        ASSERT_TRUE(e.state->connector_process_lock.with([&](std::monostate&) {
            command = std::thread([&, run = run] { EXPECT_TRUE(run(*e.state)) << label; });
            // Gives the thread time to copy the record and block on the connector lock, so the
            // change below falls between that copy and the command's save.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // Uses a field these commands have no outcome for. A command that wrote its old copy
            // back whole would erase it, so it must apply only its own fields to the current
            // record.
            e.change([](qi::StoredIntegration& r) { r.last_basic_error = "saved meanwhile"; });
        }));
        command.join();
        // Proves that the command really got as far as the connector once the lock was free.
        EXPECT_FALSE(e.fx.runs().empty()) << label;
        EXPECT_EQ(e.on_disk().last_basic_error, "saved meanwhile") << label;
        EXPECT_EQ(e.in_memory().last_basic_error, "saved meanwhile") << label;
    }
}

} // namespace
