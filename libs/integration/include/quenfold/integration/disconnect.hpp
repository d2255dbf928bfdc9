#pragma once

// Undoing the whole link to the data service.

#include <quenfold/integration/state.hpp>
#include <quenfold/integration/status.hpp>

namespace quenfold::integration {

// Removes the connector's agent integrations, restores the connector configuration the user
// had, takes the PATH block out of the profiles, deletes the managed connector, the token and
// the state file, and empties the record. Basic collection holds off while it runs. A repeated
// disconnect succeeds with the same answer. Blocking.
[[nodiscard]] Result<IntegrationStatus> disconnect_integration(ServiceIntegrationState& state);

} // namespace quenfold::integration
