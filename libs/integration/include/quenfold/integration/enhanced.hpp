#pragma once

// Enhanced collection: the connector's plugins for the selected agents, set up one by one
// (install or update, configure, enable, verify), and the switch the settings page turns.
// Every operation blocks on connector runs; any thread but the main one.

#include <quenfold/integration/connector.hpp>
#include <quenfold/integration/state.hpp>
#include <quenfold/integration/status.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenfold::integration {

inline constexpr std::string_view k_install_before_enabling =
    "Install tethermill before enabling an Agent integration.";
inline constexpr std::string_view k_no_supported_agent =
    "No supported detected Agent is available for enhanced collection.";

// Whether the connector's "list" output names the plugin (any case). One run (20 s).
[[nodiscard]] Result<bool> list_connector_plugins(ServiceIntegrationState& state,
                                                  std::string_view plugin);

// "enable" or "disable" of one plugin (30 s). Disabling without an installed connector succeeds
// without a run.
[[nodiscard]] Result<void> set_connector_agent_enabled(ServiceIntegrationState& state,
                                                       std::string_view plugin, bool enabled);

// Writes the plugin's configuration: the record's endpoint and user tags and the token. One run
// (30 s); a failure's output comes back with the token masked.
[[nodiscard]] Result<void> configure_connector(ServiceIntegrationState& state,
                                               std::string_view plugin,
                                               const StoredIntegration& record,
                                               std::string_view token);

// Sets up every plugin of `enhanced_connector_plugins(record)` in order, stopping at the first
// failure, then reads the connector's version.
[[nodiscard]] Result<ConnectorVersionReport> setup_enhanced_agents(ServiceIntegrationState& state,
                                                                   const StoredIntegration& record,
                                                                   std::string_view token);

// Body of `integration_set_enhanced_enabled`. No `provider_ids` means "codex" alone. The reply's
// enhancedRestartRequired says whether a plugin was not installed before.
[[nodiscard]] Result<IntegrationStatus>
set_enhanced_enabled(ServiceIntegrationState& state, bool enabled,
                     const std::optional<std::vector<std::string>>& provider_ids);

} // namespace quenfold::integration
