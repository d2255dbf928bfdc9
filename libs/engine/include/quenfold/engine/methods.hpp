#pragma once

#include <string_view>

// Names of the engine requests whose results callers keep (the desktop program caches and logs
// them); the engine's dispatcher answers them by these names.
namespace quenfold::engine::methods {

inline constexpr std::string_view k_providers_list = "providers.list";
inline constexpr std::string_view k_snapshots_read = "snapshots.read";
inline constexpr std::string_view k_snapshots_refresh = "snapshots.refresh";
inline constexpr std::string_view k_usage_refresh = "usage.refresh";

} // namespace quenfold::engine::methods
