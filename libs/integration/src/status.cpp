#include <quenfold/integration/status.hpp>

#include <quenfold/integration/connector.hpp>

#include <quenfold/common/utf8.hpp>

#include "stored.hpp"
#include "text.hpp"

#include <filesystem>

namespace quenfold::integration {

namespace {

constexpr std::string_view k_all_enabled =
    "tethermill is installed and the detected Agent integrations are enabled.";

template <class T> nlohmann::ordered_json optional_json(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

enum class AgentResult { AllEnabled, NotAllEnabled, StatusError };

struct AgentOutcome {
    AgentResult result = AgentResult::NotAllEnabled;
    std::string error;
};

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

PluginStatus plugin_status(ServiceIntegrationState& state, const std::string& plugin,
                           const std::string& token) {
    auto ran =
        run_connector_command(state, {"status", plugin}, std::nullopt, std::chrono::seconds(20));
    if (!ran) {
        return {false, ran.error()};
    }
    const std::string output = connector_output_text(*ran);
    if (ran->failed) {
        const std::string lower = text::to_lower(output);
        if (lower.find("not installed") != std::string::npos ||
            lower.find("not found") != std::string::npos) {
            return {false, std::nullopt};
        }
        return {false, redact_connector_output(output, token)};
    }
    if (auto installed = find_output_field(output, "installed");
        installed && is_one_of(*installed, {"0", "no", "false", "not installed"})) {
        return {false, std::nullopt};
    }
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
    return {false, "The Connector returned an unrecognized Agent Enabled status: " +
                       std::string(common::first_chars(enabled, k_connector_text_limit)) + "."};
}

AgentOutcome agent_result(ServiceIntegrationState& state, const StoredIntegration& record,
                          const std::string& token) {
    const auto plugins = enhanced_connector_plugins(record);
    if (plugins.empty()) {
        return {};
    }
    bool all = true;
    for (const auto& plugin : plugins) {
        auto status = plugin_status(state, plugin, token);
        if (status.error) {
            return {AgentResult::StatusError, std::move(*status.error)};
        }
        all = all && status.enabled;
    }
    return {all ? AgentResult::AllEnabled : AgentResult::NotAllEnabled, {}};
}

} // namespace

std::optional<std::string> find_output_field(std::string_view output, std::string_view key) {
    auto value = find_output_value(output, key);
    if (!value) {
        return std::nullopt;
    }
    return text::to_lower(*value);
}

Result<IntegrationStatus> refresh_integration_status(ServiceIntegrationState& state) {
    auto copied = copy_record(state);
    if (!copied) {
        return common::unexpected(std::move(copied.error()));
    }
    const StoredIntegration& r = *copied;
    auto token = read_stored_token(state);
    if (!token) {
        return common::unexpected(std::move(token.error()));
    }
    // Kept only to mask it in connector output below.
    const std::string mask = token->value_or("");

    IntegrationStatus s;
    s.endpoint = r.endpoint;
    s.userId = r.userId;
    s.userName = r.userName;
    s.tokenPresent = token->has_value();
    s.configured =
        !r.endpoint.empty() && !r.userId.empty() && !r.userName.empty() && s.tokenPresent;
    s.basicEnabled = r.basicEnabled;
    s.basicProviderIds = r.basicProviderIds;
    s.basicProviderSelectionInitialized = r.basicProviderSelectionInitialized;
    s.basicPerAgentControlsMigrated = r.basicPerAgentControlsMigrated;
    if (!s.configured || !r.basicEnabled) {
        s.basicState = "disabled";
    } else if (r.lastBasicError) {
        s.basicState = "retrying";
    } else if (r.lastBasicReportedAt) {
        s.basicState = "active";
    } else {
        s.basicState = "starting";
    }
    s.lastBasicCollectedAt = r.lastBasicCollectedAt;
    s.lastBasicReportedAt = r.lastBasicReportedAt;
    s.lastBasicError = r.lastBasicError;
    s.enhancedProviderIds = r.enhancedProviderIds;
    s.enhancedProviderSelectionInitialized = r.enhancedProviderSelectionInitialized;
    s.enhancedPerAgentControlsMigrated = r.enhancedPerAgentControlsMigrated;

    if (!connector_present(state)) {
        s.enhancedState = "not_installed";
        s.enhancedMessage = "Install tethermill before enabling individual Agent integrations.";
        s.enhancedEnabled = false;
        s.connectorInstalled = false;
    } else {
        s.connectorInstalled = true;
        const AgentOutcome agents = agent_result(state, r, mask);
        const auto& stored_error = r.lastEnhancedError;
        switch (agents.result) {
        case AgentResult::AllEnabled:
            s.enhancedEnabled = true;
            s.enhancedState = stored_error ? "failed" : "active";
            s.enhancedMessage = k_all_enabled;
            break;
        case AgentResult::StatusError:
            if (r.enhancedEnabled) {
                s.enhancedEnabled = true;
                s.enhancedState = stored_error ? "failed" : "active";
                s.enhancedMessage = k_all_enabled;
            } else if (stored_error) {
                s.enhancedState = "failed";
                s.enhancedMessage = *stored_error;
            } else {
                s.enhancedState = "disabled";
                s.enhancedMessage =
                    "Could not refresh the Agent integration status: " + agents.error;
            }
            break;
        case AgentResult::NotAllEnabled:
            if (stored_error) {
                s.enhancedState = "failed";
                s.enhancedMessage = *stored_error;
            } else {
                s.enhancedState = "disabled";
                s.enhancedMessage =
                    "tethermill is installed. Choose the Agent integrations to enable.";
            }
            break;
        }
    }

    s.enhancedVersion = r.enhancedVersion;
    s.enhancedLatestVersion = r.enhancedLatestVersion;
    s.enhancedVersionAvailability = r.enhancedVersionAvailability.value_or("unavailable");
    s.enhancedLastCheckedAt = r.enhancedLastCheckedAt;
    s.enhancedUpdateError = r.enhancedUpdateError;
    s.enhancedAvailable = true;
    s.enhancedRestartRequired = false;
    return s;
}

nlohmann::ordered_json integration_status_json(const IntegrationStatus& s) {
    nlohmann::ordered_json out;
    out["endpoint"] = s.endpoint;
    out["userId"] = s.userId;
    out["userName"] = s.userName;
    out["configured"] = s.configured;
    out["tokenPresent"] = s.tokenPresent;
    out["basicEnabled"] = s.basicEnabled;
    out["basicProviderIds"] = s.basicProviderIds;
    out["basicProviderSelectionInitialized"] = s.basicProviderSelectionInitialized;
    out["basicPerAgentControlsMigrated"] = s.basicPerAgentControlsMigrated;
    out["basicState"] = s.basicState;
    out["lastBasicCollectedAt"] = optional_json(s.lastBasicCollectedAt);
    out["lastBasicReportedAt"] = optional_json(s.lastBasicReportedAt);
    out["lastBasicError"] = optional_json(s.lastBasicError);
    out["enhancedEnabled"] = s.enhancedEnabled;
    out["enhancedProviderIds"] = s.enhancedProviderIds;
    out["enhancedProviderSelectionInitialized"] = s.enhancedProviderSelectionInitialized;
    out["enhancedPerAgentControlsMigrated"] = s.enhancedPerAgentControlsMigrated;
    out["connectorInstalled"] = s.connectorInstalled;
    out["enhancedAvailable"] = s.enhancedAvailable;
    out["enhancedState"] = s.enhancedState;
    out["enhancedMessage"] = s.enhancedMessage;
    out["enhancedVersion"] = optional_json(s.enhancedVersion);
    out["enhancedLatestVersion"] = optional_json(s.enhancedLatestVersion);
    out["enhancedVersionAvailability"] = s.enhancedVersionAvailability;
    out["enhancedLastCheckedAt"] = optional_json(s.enhancedLastCheckedAt);
    out["enhancedUpdateError"] = optional_json(s.enhancedUpdateError);
    out["enhancedRestartRequired"] = s.enhancedRestartRequired;
    return out;
}

nlohmann::ordered_json connector_version_status_json(const ConnectorVersionStatus& s) {
    nlohmann::ordered_json out;
    out["enhancedVersion"] = optional_json(s.enhancedVersion);
    out["enhancedLatestVersion"] = optional_json(s.enhancedLatestVersion);
    out["enhancedVersionAvailability"] = s.enhancedVersionAvailability;
    out["enhancedLastCheckedAt"] = optional_json(s.enhancedLastCheckedAt);
    out["enhancedUpdateError"] = optional_json(s.enhancedUpdateError);
    return out;
}

std::string write_integration_status(const IntegrationStatus& status) {
    return dump(integration_status_json(status));
}

std::string write_connector_version_status(const ConnectorVersionStatus& status) {
    return dump(connector_version_status_json(status));
}

ConnectorVersionStatus connector_version_status(const StoredIntegration& record) {
    return ConnectorVersionStatus{record.enhancedVersion, record.enhancedLatestVersion,
                                  record.enhancedVersionAvailability.value_or("unavailable"),
                                  record.enhancedLastCheckedAt, record.enhancedUpdateError};
}

} // namespace quenfold::integration
