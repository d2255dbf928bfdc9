/*
 * Turns enhanced collection on or off for a choice of agents by driving the Connector, then
 * records how it went. set_enhanced_enabled works on a copy of the record and runs the commands
 * without holding the lock. It then hands the outcome to finish_enhanced_change, which stores the
 * new choice on success, or the previous choice plus the error when setup failed. Setting up an
 * agent means installing or updating its plugin, configuring it, enabling it and checking the
 * result, in that order.
 */
#include <quenfold/integration/enhanced.hpp>

#include <quenfold/engine/ids.hpp>

#include "enhanced_change.hpp"
#include "text.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace quenfold::integration {

namespace {

using std::chrono::seconds;

// Only the output is lower-cased, so `plugin` must come in lower case: "Codex" in the output
// matches "codex", but a "Codex" passed in would match nothing.
bool names_plugin(const ConnectorRunOutput& output, std::string_view plugin) {
    return text::to_lower(connector_output_text(output)).find(plugin) != std::string::npos;
}

// A failed run's message, masked with the stored token; the token file's read error wins.
Result<std::string> redacted_with_stored_token(const ServiceIntegrationState& state,
                                               const ConnectorRunOutput& output) {
    QF_TRY_ASSIGN(auto token, read_stored_token(state));
    return redact_connector_output(connector_output_text(output), token.value_or(""));
}

// Never succeeds: the result is either the prefixed message or the error from reading the token
// file.
Result<void> fail_with_stored_token(const ServiceIntegrationState& state,
                                    const ConnectorRunOutput& output, const std::string& prefix) {
    QF_TRY_ASSIGN(auto shown, redacted_with_stored_token(state, output));
    return common::unexpected(prefix + shown);
}

Result<void> setup_plugin(ServiceIntegrationState& state, const std::string& plugin,
                          const StoredIntegration& record, std::string_view token) {
    QF_TRY_ASSIGN(auto listed, list_connector_plugins(state, plugin));
    // A plugin that is already listed is updated and one that is not is installed, so setup can be
    // repeated for the same agent.
    QF_TRY_ASSIGN(auto installed,
                  run_connector_command(state, {listed ? "update" : "install", plugin},
                                        std::string("Y\n"), seconds(120)));
    if (installed.failed) {
        return common::unexpected(plugin + " integration setup failed: " +
                                  redact_connector_output(connector_output_text(installed), token));
    }
    // Configuration comes before enabling, so a newly installed plugin has its endpoint and token
    // by the time it is switched on.
    QF_TRY(configure_connector(state, plugin, record, token));
    QF_TRY(set_connector_agent_enabled(state, plugin, true));
    QF_TRY_ASSIGN(auto help, run_connector_command(state, {"--help"}, std::nullopt, seconds(20)));
    // The help text decides how to verify. If it mentions "doctor", that command's result is
    // final; otherwise the plugin must show up in the list below.
    if (text::to_lower(connector_output_text(help)).find("doctor") != std::string::npos) {
        QF_TRY_ASSIGN(auto doctor,
                      run_connector_command(state, {"doctor", plugin}, std::nullopt, seconds(60)));
        if (doctor.failed) {
            return fail_with_stored_token(state, doctor, "Connector verification failed: ");
        }
        return {};
    }
    QF_TRY_ASSIGN(auto list, run_connector_command(state, {"list"}, std::nullopt, seconds(20)));
    if (list.failed || !names_plugin(list, plugin)) {
        return common::unexpected("The Connector did not report an installed " + plugin +
                                  " integration.");
    }
    return {};
}

} // namespace

// Keeps the order of `from`, and is one-way: {codex, a} against {a, b} gives {codex}, and b is not
// reported.
std::vector<std::string> missing_from(const std::vector<std::string>& from,
                                      const std::vector<std::string>& other) {
    std::vector<std::string> out;
    for (const auto& item : from) {
        if (std::find(other.begin(), other.end(), item) == other.end()) {
            out.push_back(item);
        }
    }
    return out;
}

bool any_plugin_missing(ServiceIntegrationState& state, const std::vector<std::string>& plugins) {
    for (const auto& plugin : plugins) {
        auto listed = list_connector_plugins(state, plugin);
        // A list that could not be read counts as missing, so in doubt a restart is asked for.
        if (!listed || !*listed) {
            return true;
        }
    }
    return false;
}

// Saves the end of a change and answers with the new status. Exactly one of the two callbacks
// runs, inside with_record, so it should only set fields of the record it is given. A failed
// outcome is saved and then returned as an error.
Result<IntegrationStatus> finish_enhanced_change(
    ServiceIntegrationState& state, const Result<std::optional<ConnectorVersionReport>>& outcome,
    bool restart_required, const std::function<void(StoredIntegration&)>& on_failure,
    const std::function<void(StoredIntegration&)>& on_success) {
    const std::uint64_t now = unix_time_seconds(*state.clock);
    const auto store = [&](StoredIntegration& record) -> Result<void> {
        if (!outcome) {
            on_failure(record);
            // Set after the callback, so the callback cannot overwrite the message. If the save
            // below fails, its error is returned instead of this one.
            record.last_enhanced_error = outcome.error();
            QF_TRY(write_stored_integration(state, record));
            return common::unexpected(outcome.error());
        }
        on_success(record);
        record.last_enhanced_error.reset();
        record.enhanced_update_error.reset();
        // Switching off gives a success without a report; the stored version and check time then
        // stay as they were.
        if (*outcome) {
            store_connector_version(record, **outcome);
            record.enhanced_last_checked_at = now;
        }
        return write_stored_integration(state, record);
    };
    // A failed outcome leaves here, so the status is refreshed only after a successful change has
    // been saved.
    QF_TRY(flatten(with_record(state, store)));
    QF_TRY_ASSIGN(auto status, refresh_integration_status(state));
    // Comes from the caller and is put on this answer alone; it is not written to the record here.
    status.enhanced_restart_required = restart_required;
    return status;
}

// False means the list ran and did not name the plugin; a failed run is an error, so callers can
// tell the two apart.
Result<bool> list_connector_plugins(ServiceIntegrationState& state, std::string_view plugin) {
    QF_TRY_ASSIGN(auto ran, run_connector_command(state, {"list"}, std::nullopt, seconds(20)));
    if (ran.failed) {
        return common::unexpected(
            "Could not list installed Connector plugins: " +
            redact_connector_output(connector_output_text(ran), token_for_masking(state)));
    }
    return names_plugin(ran, plugin);
}

Result<void> set_connector_agent_enabled(ServiceIntegrationState& state, std::string_view plugin,
                                         bool enabled) {
    if (!connector_present(state)) {
        // With no Connector there is nothing left to switch off, so disabling succeeds, while
        // enabling is an error.
        if (!enabled) {
            return {};
        }
        return common::unexpected(std::string(k_connector_not_installed));
    }
    const std::string verb = enabled ? "enable" : "disable";
    QF_TRY_ASSIGN(auto ran, run_connector_command(state, {verb, std::string(plugin)}, std::nullopt,
                                                  seconds(30)));
    if (ran.failed) {
        // A plugin that is not there is already off; otherwise a record that never had a
        // selection (which stands for codex) could never switch to another agent.
        if (!enabled && reports_plugin_missing(connector_output_text(ran))) {
            return {};
        }
        return fail_with_stored_token(
            state, ran, "Could not " + verb + " the " + std::string(plugin) + " integration: ");
    }
    return {};
}

Result<void> configure_connector(ServiceIntegrationState& state, std::string_view plugin,
                                 const StoredIntegration& record, std::string_view token) {
    // The connector takes the token only on its command line; the output is masked below.
    QF_TRY_ASSIGN(auto ran,
                  run_connector_command(state,
                                        {"config", std::string(plugin), "edit", "--endpoint",
                                         record.endpoint, "--x-token", std::string(token), "--tag",
                                         "user_id=" + record.user_id, "--tag",
                                         "user_name=" + record.user_name},
                                        std::nullopt, seconds(30)));
    if (ran.failed) {
        return common::unexpected("Could not refresh the " + std::string(plugin) +
                                  " integration configuration: " +
                                  redact_connector_output(connector_output_text(ran), token));
    }
    return {};
}

Result<ConnectorVersionReport> setup_enhanced_agents(ServiceIntegrationState& state,
                                                     const StoredIntegration& record,
                                                     std::string_view token) {
    if (!connector_present(state)) {
        return common::unexpected(std::string(k_install_before_enabling));
    }
    // Agents are set up one after another and the first failure ends the loop, leaving the ones
    // before it set up.
    for (const auto& plugin : enhanced_connector_plugins(record)) {
        QF_TRY(setup_plugin(state, plugin, record, token));
    }
    // Read after the loop, so the report reflects the Connector as it is once the plugins are
    // installed or updated.
    return read_connector_version(state);
}

Result<IntegrationStatus>
set_enhanced_enabled(ServiceIntegrationState& state, bool enabled,
                     const std::optional<std::vector<std::string>>& provider_ids) {
    // No list at all stands for codex, whereas a list that is given but empty stays empty and is
    // rejected below when enabling.
    const std::vector<std::string> requested =
        provider_ids.value_or(std::vector<std::string>{"codex"});
    QF_TRY_ASSIGN(StoredIntegration copy, copy_record(state));
    // Kept so that a failed setup can put the earlier choice back.
    const auto previous_ids = copy.enhanced_provider_ids;
    const bool previous_enabled = copy.enhanced_enabled;
    const bool previous_initialized = copy.enhanced_provider_selection_initialized;
    const auto previous_plugins = enhanced_connector_plugins(copy);

    if (enabled) {
        copy.enhanced_provider_ids = engine::normalize_provider_ids(requested);
        copy.enhanced_provider_selection_initialized = true;
        // Checked after normalizing, so a request whose ids all drop out is refused before any
        // Connector command runs.
        if (copy.enhanced_provider_ids.empty()) {
            return common::unexpected(std::string(k_no_supported_agent));
        }
        // Only the error matters here: the value is dropped, and required_token reads the token
        // again just before setup.
        QF_TRY(saved_connection_token(state, copy));
    }
    // When switching off, the copy is unchanged, so this is the stored selection and the requested
    // ids play no part.
    const auto plugins = enhanced_connector_plugins(copy);

    bool restart_required = false;
    Result<std::optional<ConnectorVersionReport>> outcome;
    if (enabled) {
        // Has to be worked out before setup, which installs the missing plugins and would make
        // them all appear present.
        restart_required = !connector_present(state) || any_plugin_missing(state, plugins);
        // Switches off the agents that left the selection: going from {codex, a} to {a, b}
        // disables codex, and setup then handles a and b. An error here returns at once, without
        // going through finish_enhanced_change.
        for (const auto& plugin : missing_from(previous_plugins, plugins)) {
            QF_TRY(set_connector_agent_enabled(state, plugin, false));
        }
        QF_TRY_ASSIGN(const auto token, required_token(state));
        // Wraps the report to fit the optional in `outcome`. An error passes through unchanged,
        // and is not returned here so that it gets stored below.
        outcome = setup_enhanced_agents(state, copy, token).map([](ConnectorVersionReport report) {
            return std::optional<ConnectorVersionReport>(std::move(report));
        });
    } else {
        for (const auto& plugin : plugins) {
            QF_TRY(set_connector_agent_enabled(state, plugin, false));
        }
    }

    // Both callbacks write just the three selection fields, so changes made to the rest of the
    // record while the commands ran are kept.
    return finish_enhanced_change(
        state, outcome, restart_required,
        [&](StoredIntegration& record) {
            record.enhanced_enabled = previous_enabled;
            record.enhanced_provider_ids = previous_ids;
            record.enhanced_provider_selection_initialized = previous_initialized;
        },
        [&](StoredIntegration& record) {
            record.enhanced_enabled = enabled;
            record.enhanced_provider_ids = copy.enhanced_provider_ids;
            record.enhanced_provider_selection_initialized =
                copy.enhanced_provider_selection_initialized;
        });
}

} // namespace quenfold::integration
