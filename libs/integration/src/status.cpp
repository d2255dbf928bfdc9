/*
 * Builds the status of the integration and turns it into JSON. refresh_integration_status combines
 * three sources: a copy of the stored record, the token file and a live status run of the
 * connector for each selected plugin. agent_result folds the plugin answers into one outcome,
 * which is then weighed against the last stored error to choose the state and message shown. The
 * token is read to tell whether it is there and to mask it in connector output. A refresh stores
 * nothing in the record.
 */
#include <quenfold/integration/status.hpp>

#include <quenfold/integration/connector.hpp>

#include <quenfold/common/record.hpp>
#include <quenfold/common/utf8.hpp>

#include "text.hpp"

#include <filesystem>

namespace quenfold::integration {

// These strings are the values in the JSON, and basic_state_name reads the same table, so a
// renamed state changes in both places at once.
inline auto record_enum(std::type_identity<BasicState>) {
    using S = BasicState;
    return common::enum_variants<S>("BasicState", {{"disabled", S::Disabled},
                                                   {"starting", S::Starting},
                                                   {"active", S::Active},
                                                   {"retrying", S::Retrying}});
}

inline auto record_enum(std::type_identity<EnhancedState>) {
    using S = EnhancedState;
    return common::enum_variants<S>("EnhancedState", {{"not_installed", S::NotInstalled},
                                                      {"disabled", S::Disabled},
                                                      {"active", S::Active},
                                                      {"failed", S::Failed}});
}

// The JSON keys of the status. A new member must be listed here and also filled in
// refresh_integration_status, or readers see nothing or just its default.
inline auto record_schema(std::type_identity<IntegrationStatus>) {
    using R = IntegrationStatus;
    using common::field;
    return common::record_schema<R>(
        "IntegrationStatus", field("endpoint", &R::endpoint), field("userId", &R::user_id),
        field("userName", &R::user_name), field("configured", &R::configured),
        field("tokenPresent", &R::token_present), field("basicEnabled", &R::basic_enabled),
        field("basicProviderIds", &R::basic_provider_ids),
        field("basicProviderSelectionInitialized", &R::basic_provider_selection_initialized),
        field("basicPerAgentControlsMigrated", &R::basic_per_agent_controls_migrated),
        field("basicState", &R::basic_state),
        field("lastBasicCollectedAt", &R::last_basic_collected_at),
        field("lastBasicReportedAt", &R::last_basic_reported_at),
        field("lastBasicError", &R::last_basic_error),
        field("enhancedEnabled", &R::enhanced_enabled),
        field("enhancedProviderIds", &R::enhanced_provider_ids),
        field("enhancedProviderSelectionInitialized", &R::enhanced_provider_selection_initialized),
        field("enhancedPerAgentControlsMigrated", &R::enhanced_per_agent_controls_migrated),
        field("connectorInstalled", &R::connector_installed),
        field("enhancedAvailable", &R::enhanced_available),
        field("enhancedState", &R::enhanced_state), field("enhancedMessage", &R::enhanced_message),
        field("enhancedVersion", &R::enhanced_version),
        field("enhancedLatestVersion", &R::enhanced_latest_version),
        field("enhancedVersionAvailability", &R::enhanced_version_availability),
        field("enhancedLastCheckedAt", &R::enhanced_last_checked_at),
        field("enhancedUpdateError", &R::enhanced_update_error),
        field("enhancedRestartRequired", &R::enhanced_restart_required));
}

// The five version keys have the same names as in IntegrationStatus, so a reader can update them
// from either reply.
inline auto record_schema(std::type_identity<ConnectorVersionStatus>) {
    using R = ConnectorVersionStatus;
    using common::field;
    return common::record_schema<R>(
        "ConnectorVersionStatus", field("enhancedVersion", &R::enhanced_version),
        field("enhancedLatestVersion", &R::enhanced_latest_version),
        field("enhancedVersionAvailability", &R::enhanced_version_availability),
        field("enhancedLastCheckedAt", &R::enhanced_last_checked_at),
        field("enhancedUpdateError", &R::enhanced_update_error));
}

namespace {

constexpr std::string_view k_all_enabled =
    "tethermill is installed and the detected Agent integrations are enabled.";

// An indent of -1 gives compact JSON on one line. Invalid UTF-8 becomes U+FFFD rather than an
// exception, which matters because messages can carry text from outside the program.
std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The joint answer for the selected plugins: one that is off is enough for NotAllEnabled, and one
// error outweighs the answers of the others.
enum class AgentResult { AllEnabled, NotAllEnabled, StatusError };

// The defaults are the answer for an empty plugin list; error has text only with StatusError.
struct AgentOutcome {
    AgentResult result = AgentResult::NotAllEnabled;
    std::string error;
};

// Compares exactly, so callers pass values already in lower case and list lower-case options.
bool is_one_of(const std::string& value, std::initializer_list<std::string_view> options) {
    for (const auto option : options) {
        if (value == option) {
            return true;
        }
    }
    return false;
}

// What one plugin's status run says: enabled, not enabled, or an error text.
struct PluginStatus {
    bool enabled = false;
    std::optional<std::string> error;
};

// Sorts a status run into on, off or error, taking the strongest evidence first: whether the
// command ran, whether it failed, whether the plugin is installed, and last its enabled value. An
// error is kept for answers that cannot be read as on or off, since it changes what the whole
// refresh reports.
PluginStatus plugin_status(ServiceIntegrationState& state, const std::string& plugin,
                           const std::string& token) {
    auto ran =
        run_connector_command(state, {"status", plugin}, std::nullopt, std::chrono::seconds(20));
    if (!ran) {
        return {false, ran.error()};
    }
    const std::string output = connector_output_text(*ran);
    if (ran->failed) {
        // A failed run that says the plugin is missing is a clear "not enabled", so it is not
        // reported as an error.
        if (reports_plugin_missing(output)) {
            return {false, std::nullopt};
        }
        // The output goes into the error text and can end up in the status message, so the token
        // is taken out first.
        return {false, redact_connector_output(output, token)};
    }
    // Ends here just on a clear no, such as "No" lowered to "no". Output without an installed
    // field, or with another value in it, is judged by its enabled field below.
    if (auto installed = find_output_field(output, "installed");
        installed && is_one_of(*installed, {"0", "no", "false", "not installed"})) {
        return {false, std::nullopt};
    }
    // Fetched in its original case, unlike the field above, because this value may be shown and
    // has to be masked before it is lowered.
    const auto raw = find_output_value(output, "enabled");
    if (!raw) {
        return {false,
                std::string("The Connector status output did not contain an Enabled field.")};
    }
    // The value is the connector's own text, shown below: masked before lower-casing, which
    // would hide the token from the match, and bounded like any output shown.
    const std::string enabled = text::to_lower(text::mask_token(*raw, token));
    if (is_one_of(enabled, {"1", "on", "yes", "true", "enabled"})) {
        return {true, std::nullopt};
    }
    if (is_one_of(enabled, {"0", "no", "off", "false", "disabled"})) {
        return {false, std::nullopt};
    }
    // An unknown word is reported rather than taken as off, so a change in the connector's wording
    // is noticed.
    return {false, "The Connector returned an unrecognized Agent Enabled status: " +
                       std::string(common::first_chars(enabled, k_connector_text_limit)) + "."};
}

// Asks the plugins one after another, so the time a refresh takes grows with the selection. It
// stops at the first error and does not ask the plugins after it.
AgentOutcome agent_result(ServiceIntegrationState& state, const StoredIntegration& record,
                          const std::string& token) {
    const auto plugins = enhanced_connector_plugins(record);
    // With nothing selected, the loop below would leave all at true and report AllEnabled, so this
    // case returns the default NotAllEnabled.
    if (plugins.empty()) {
        return {};
    }
    bool all = true;
    for (const auto& plugin : plugins) {
        auto status = plugin_status(state, plugin, token);
        if (status.error) {
            return {AgentResult::StatusError, std::move(*status.error)};
        }
        // A plugin that is off does not end the loop, so an error from a later one still surfaces.
        // On, off, on gives NotAllEnabled; on, off, error gives StatusError.
        all = all && status.enabled;
    }
    return {all ? AgentResult::AllEnabled : AgentResult::NotAllEnabled, {}};
}

} // namespace

// Returns an empty view for a value that is not in the table.
std::string_view basic_state_name(BasicState state) {
    for (const auto& [name, value] : record_enum(std::type_identity<BasicState>{}).variants) {
        if (value == state) {
            return name;
        }
    }
    return {};
}

// For values compared with fixed words. Use find_output_value where the original case matters, as
// plugin_status does for masking.
std::optional<std::string> find_output_field(std::string_view output, std::string_view key) {
    auto value = find_output_value(output, key);
    if (!value) {
        return std::nullopt;
    }
    return text::to_lower(*value);
}

// Fails when the lock or the token file cannot be read; connector trouble does not fail it but
// shows in the enhanced state and message. A missing token is no failure either and leaves
// configured false.
Result<IntegrationStatus> refresh_integration_status(ServiceIntegrationState& state) {
    // Works on a copy, so the record is not locked while the connector runs below.
    QF_TRY_ASSIGN(const StoredIntegration r, copy_record(state));
    QF_TRY_ASSIGN(auto token, read_stored_token(state));
    // Kept only to mask it in connector output below.
    const std::string mask = token.value_or("");

    IntegrationStatus s;
    s.endpoint = r.endpoint;
    s.user_id = r.user_id;
    s.user_name = r.user_name;
    s.token_present = token.has_value();
    // Needs the endpoint, both user fields and a token file: with the first three saved but no
    // token, configured is false and basic shows as Disabled.
    s.configured = has_connection(r) && s.token_present;
    s.basic_enabled = r.basic_enabled;
    s.basic_provider_ids = r.basic_provider_ids;
    s.basic_provider_selection_initialized = r.basic_provider_selection_initialized;
    s.basic_per_agent_controls_migrated = r.basic_per_agent_controls_migrated;
    // The order decides. Being off or unconfigured hides an old error, and an error outranks an
    // earlier success: with both last_basic_error and last_basic_reported_at set, the state is
    // Retrying. Active therefore needs the error cleared, and Starting means neither has happened
    // yet.
    if (!s.configured || !r.basic_enabled) {
        s.basic_state = BasicState::Disabled;
    } else if (r.last_basic_error) {
        s.basic_state = BasicState::Retrying;
    } else if (r.last_basic_reported_at) {
        s.basic_state = BasicState::Active;
    } else {
        s.basic_state = BasicState::Starting;
    }
    s.last_basic_collected_at = r.last_basic_collected_at;
    s.last_basic_reported_at = r.last_basic_reported_at;
    s.last_basic_error = r.last_basic_error;
    s.enhanced_provider_ids = r.enhanced_provider_ids;
    s.enhanced_provider_selection_initialized = r.enhanced_provider_selection_initialized;
    s.enhanced_per_agent_controls_migrated = r.enhanced_per_agent_controls_migrated;

    // Without the executable no status run is tried, and the record's own switch and last error
    // are passed over. The selected ids were copied above and are still reported.
    if (!connector_present(state)) {
        s.enhanced_state = EnhancedState::NotInstalled;
        s.enhanced_message = "Install tethermill before enabling individual Agent integrations.";
        s.enhanced_enabled = false;
        s.connector_installed = false;
    } else {
        s.connector_installed = true;
        const AgentOutcome agents = agent_result(state, r, mask);
        const auto& stored_error = r.last_enhanced_error;
        switch (agents.result) {
        case AgentResult::AllEnabled:
            s.enhanced_enabled = true;
            s.enhanced_state = stored_error ? EnhancedState::Failed : EnhancedState::Active;
            s.enhanced_message = k_all_enabled;
            break;
        // A failed status run proves nothing about the plugins, so the record decides. If it says
        // enhanced is on, that is kept; otherwise a stored error is shown before the fresh one,
        // which appears just when nothing is stored.
        case AgentResult::StatusError:
            if (r.enhanced_enabled) {
                s.enhanced_enabled = true;
                s.enhanced_state = stored_error ? EnhancedState::Failed : EnhancedState::Active;
                s.enhanced_message = k_all_enabled;
            } else if (stored_error) {
                s.enhanced_state = EnhancedState::Failed;
                s.enhanced_message = *stored_error;
            } else {
                s.enhanced_state = EnhancedState::Disabled;
                s.enhanced_message =
                    "Could not refresh the Agent integration status: " + agents.error;
            }
            break;
        // Here the live answer outweighs the record: with enhanced_enabled stored as true and one
        // of two plugins off, the state is Disabled, or Failed if an error is stored. An empty
        // selection lands here too.
        case AgentResult::NotAllEnabled:
            if (stored_error) {
                s.enhanced_state = EnhancedState::Failed;
                s.enhanced_message = *stored_error;
            } else {
                s.enhanced_state = EnhancedState::Disabled;
                s.enhanced_message =
                    "tethermill is installed. Choose the Agent integrations to enable.";
            }
            break;
        }
    }

    s.enhanced_version = r.enhanced_version;
    s.enhanced_latest_version = r.enhanced_latest_version;
    // Stands in until an availability has been stored; connector_version_status uses the same
    // word, so both replies agree.
    s.enhanced_version_availability = r.enhanced_version_availability.value_or("unavailable");
    s.enhanced_last_checked_at = r.enhanced_last_checked_at;
    s.enhanced_update_error = r.enhanced_update_error;
    s.enhanced_available = true;
    // A plain refresh does not ask for a restart. set_enhanced_ids works that out before its
    // connector work and passes it to finish_enhanced_change.
    s.enhanced_restart_required = false;
    return s;
}

nlohmann::ordered_json integration_status_json(const IntegrationStatus& status) {
    return common::write_record<nlohmann::ordered_json>(status);
}

nlohmann::ordered_json connector_version_status_json(const ConnectorVersionStatus& status) {
    return common::write_record<nlohmann::ordered_json>(status);
}

std::string write_integration_status(const IntegrationStatus& status) {
    return dump(integration_status_json(status));
}

std::string write_connector_version_status(const ConnectorVersionStatus& status) {
    return dump(connector_version_status_json(status));
}

// Reads just the given record, with no lock, file access or connector run. The values are matched
// to the members by position, so their order here must follow the declaration of
// ConnectorVersionStatus.
ConnectorVersionStatus connector_version_status(const StoredIntegration& record) {
    return ConnectorVersionStatus{record.enhanced_version, record.enhanced_latest_version,
                                  record.enhanced_version_availability.value_or("unavailable"),
                                  record.enhanced_last_checked_at, record.enhanced_update_error};
}

} // namespace quenfold::integration
