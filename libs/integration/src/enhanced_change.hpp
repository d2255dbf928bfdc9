#pragma once

#include <quenfold/integration/connector.hpp>
#include <quenfold/integration/state.hpp>
#include <quenfold/integration/status.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// What the enhanced switch and the enhanced selection do alike.
namespace quenfold::integration {

// The items of `from` that `other` lacks, in the order of `from`.
std::vector<std::string> missing_from(const std::vector<std::string>& from,
                                      const std::vector<std::string>& other);

// Whether the connector does not list one of the plugins yet (a failed list counts): its setup
// then needs the agent restarted. One "list" run per plugin up to the first one missing.
bool any_plugin_missing(ServiceIntegrationState& state, const std::vector<std::string>& plugins);

// Stores an enhanced change once its connector work is done, then answers the status with
// `restart_required`. A failure is kept as the last enhanced error, after `on_failure` has set
// the record back, and is the answer. On success `on_success` stores the selection, the enhanced
// errors are cleared, and the version a setup reported is kept as checked now.
[[nodiscard]] Result<IntegrationStatus> finish_enhanced_change(
    ServiceIntegrationState& state, const Result<std::optional<ConnectorVersionReport>>& outcome,
    bool restart_required, const std::function<void(StoredIntegration&)>& on_failure,
    const std::function<void(StoredIntegration&)>& on_success);

} // namespace quenfold::integration
