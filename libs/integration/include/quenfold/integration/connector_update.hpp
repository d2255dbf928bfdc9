#pragma once

// The connector's version as the settings page shows it, and its self-update.
// Blocking; any thread but the main one.

#include <quenfold/integration/state.hpp>
#include <quenfold/integration/status.hpp>

#include <cstdint>
#include <string_view>

namespace quenfold::integration {

// Unforced version checks run at most this often.
inline constexpr std::uint64_t k_version_check_interval_seconds = 300;
inline constexpr std::string_view k_install_before_updating =
    "Install tethermill before updating it.";

// Body of `integration_refresh_enhanced_version`. A failed check is no error: it is answered
// as availability "unavailable" with the text in enhancedUpdateError.
[[nodiscard]] Result<ConnectorVersionStatus>
refresh_enhanced_version(ServiceIntegrationState& state, bool force);

// Body of `integration_update_enhanced_connector`: "version -u" (180 s), then "version" (20 s)
// to confirm; the outcome is stored before a failure is returned.
[[nodiscard]] Result<ConnectorVersionStatus>
update_enhanced_connector(ServiceIntegrationState& state);

} // namespace quenfold::integration
