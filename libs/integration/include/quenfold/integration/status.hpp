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

// Where basic collection stands: "disabled", "starting", "active", "retrying".
enum class BasicState : std::uint8_t { Disabled, Starting, Active, Retrying };
// Where enhanced collection stands: "not_installed", "disabled", "active", "failed".
enum class EnhancedState : std::uint8_t { NotInstalled, Disabled, Active, Failed };

// The name the status reply gives the state.
std::string_view basic_state_name(BasicState state);

// The status reply, members in reply order.
struct IntegrationStatus {
    std::string endpoint;
    std::string user_id;
    std::string user_name;
    bool configured = false;
    bool token_present = false;
    bool basic_enabled = false;
    std::vector<std::string> basic_provider_ids;
    bool basic_provider_selection_initialized = false;
    bool basic_per_agent_controls_migrated = false;
    BasicState basic_state = BasicState::Disabled;
    std::optional<std::uint64_t> last_basic_collected_at;
    std::optional<std::uint64_t> last_basic_reported_at;
    std::optional<std::string> last_basic_error;
    bool enhanced_enabled = false;
    std::vector<std::string> enhanced_provider_ids;
    bool enhanced_provider_selection_initialized = false;
    bool enhanced_per_agent_controls_migrated = false;
    bool connector_installed = false;
    bool enhanced_available = true;
    EnhancedState enhanced_state = EnhancedState::NotInstalled;
    std::string enhanced_message;
    std::optional<std::string> enhanced_version;
    std::optional<std::string> enhanced_latest_version;
    std::string enhanced_version_availability;
    std::optional<std::uint64_t> enhanced_last_checked_at;
    std::optional<std::string> enhanced_update_error;
    bool enhanced_restart_required = false;
};

struct ConnectorVersionStatus {
    std::optional<std::string> enhanced_version;
    std::optional<std::string> enhanced_latest_version;
    std::string enhanced_version_availability;
    std::optional<std::uint64_t> enhanced_last_checked_at;
    std::optional<std::string> enhanced_update_error;
};

// Computes the status afresh: a copy of the record, the token file, and one "status" run of
// the connector per enhanced plugin (20 s each). Changes nothing. Blocking; any thread.
[[nodiscard]] Result<IntegrationStatus> refresh_integration_status(ServiceIntegrationState& state);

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
