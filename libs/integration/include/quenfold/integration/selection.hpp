#pragma once

// Which agents each collection kind covers. Blocking; any thread but the main one.

#include <quenfold/integration/state.hpp>
#include <quenfold/integration/status.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace quenfold::integration {

inline constexpr std::string_view k_unknown_collection_kind = "Unknown collection kind.";

// Body of `integration_set_collection_provider_ids`: kind "basic" stores the list; kind
// "enhanced" sets up the added agents and disables the removed ones before storing it.
[[nodiscard]] Result<IntegrationStatus>
set_collection_provider_ids(ServiceIntegrationState& state, std::string_view kind,
                            const std::vector<std::string>& provider_ids);

// Body of `integration_migrate_collection_controls`: once per kind, a selection from the old
// on/off switch (the stored list, else `provider_ids`, when it was on). Always saves.
[[nodiscard]] Result<IntegrationStatus>
migrate_collection_controls(ServiceIntegrationState& state,
                            const std::vector<std::string>& provider_ids);

} // namespace quenfold::integration
