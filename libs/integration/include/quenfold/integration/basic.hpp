#pragma once

// Basic collection: the switch, the 55 s throttle and the bookkeeping around one export.
// Blocking; any thread but the main one.

#include <quenfold/integration/state.hpp>
#include <quenfold/integration/status.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace quenfold::integration {

inline constexpr std::string_view k_first_report_incomplete =
    "The first basic collection report did not complete.";
inline constexpr std::string_view k_disable_after_failed_report =
    " Basic collection could not be disabled after the failed first report: ";
// A cycle starts only this long after the start of the previous one.
inline constexpr std::uint64_t k_basic_interval_seconds = 55;

// One cycle: skipped (status only) when off, unconfigured or throttled; otherwise claims the
// cycle and saves it under the lock, exports outside it and records the outcome. `strict` makes
// a failed export the call's error.
[[nodiscard]] Result<IntegrationStatus> run_basic_collection(ServiceIntegrationState& state,
                                                             const nlohmann::json& usage,
                                                             bool force, bool strict);

// On needs the endpoint, user id, user name and a stored token; off clears the last error.
[[nodiscard]] Result<void> set_basic_collection_enabled(ServiceIntegrationState& state,
                                                        bool enabled);

// Switches basic collection off and keeps `message` as the last error.
[[nodiscard]] Result<void> record_basic_error(ServiceIntegrationState& state,
                                              const std::string& message);

// Switch on and report at once; a first report that fails or does not end active switches it
// off again and is the error.
[[nodiscard]] Result<IntegrationStatus> enable_basic_collection(ServiceIntegrationState& state,
                                                                const nlohmann::json& usage);

// Switch on or off, then the status.
[[nodiscard]] Result<IntegrationStatus> set_basic_enabled(ServiceIntegrationState& state,
                                                          bool enabled);

} // namespace quenfold::integration
