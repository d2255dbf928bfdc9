#pragma once

// The records the integration commands answer the pages with.

#include <quenfold/integration/state.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenfold::integration {

struct IntegrationStatus {
    std::string endpoint;
    std::string userId;
    std::string userName;
    bool configured = false;
    bool tokenPresent = false;
    bool basicEnabled = false;
    std::vector<std::string> basicProviderIds;
    bool basicProviderSelectionInitialized = false;
    bool basicPerAgentControlsMigrated = false;
    std::string basicState; // "disabled", "starting", "active", "retrying"
    std::optional<std::uint64_t> lastBasicCollectedAt;
    std::optional<std::uint64_t> lastBasicReportedAt;
    std::optional<std::string> lastBasicError;
    bool enhancedEnabled = false;
    std::vector<std::string> enhancedProviderIds;
    bool enhancedProviderSelectionInitialized = false;
    bool enhancedPerAgentControlsMigrated = false;
    bool connectorInstalled = false;
    bool enhancedAvailable = true;
    std::string enhancedState; // "not_installed", "disabled", "active", "failed"
    std::string enhancedMessage;
    std::optional<std::string> enhancedVersion;
    std::optional<std::string> enhancedLatestVersion;
    std::string enhancedVersionAvailability;
    std::optional<std::uint64_t> enhancedLastCheckedAt;
    std::optional<std::string> enhancedUpdateError;
    bool enhancedRestartRequired = false;
};

struct ConnectorVersionStatus {
    std::optional<std::string> enhancedVersion;
    std::optional<std::string> enhancedLatestVersion;
    std::string enhancedVersionAvailability;
    std::optional<std::uint64_t> enhancedLastCheckedAt;
    std::optional<std::string> enhancedUpdateError;
};

// Computes the status afresh: a copy of the record, the token file, and one "status" run of
// the connector per enhanced plugin (20 s each). Changes nothing. Blocking; any thread.
Result<IntegrationStatus> refresh_integration_status(ServiceIntegrationState& state);

// Members in their declared order; the writers give the compact JSON text.
nlohmann::ordered_json integration_status_json(const IntegrationStatus& status);
nlohmann::ordered_json connector_version_status_json(const ConnectorVersionStatus& status);
std::string write_integration_status(const IntegrationStatus& status);
std::string write_connector_version_status(const ConnectorVersionStatus& status);

ConnectorVersionStatus connector_version_status(const StoredIntegration& record);

// The trimmed, lower-cased value of the first "key: value" line whose key matches (ASCII
// case ignored); none without one.
std::optional<std::string> find_output_field(std::string_view text, std::string_view key);

} // namespace quenfold::integration
