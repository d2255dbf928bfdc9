#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <quenfold/common/env.hpp>
#include <quenfold/integration/state.hpp>

#include "command_host.hpp"

namespace quenfold::desktop {

class DesktopEngine;

inline constexpr const char* k_integration_status_task_failed = "Integration status task failed: ";
inline constexpr const char* k_integration_diagnostics_task_failed =
    "Integration diagnostics task failed: ";
inline constexpr const char* k_basic_enable_task_failed = "Basic collection enable task failed: ";
inline constexpr const char* k_basic_report_task_failed = "Basic collection task failed: ";
inline constexpr const char* k_integration_update_task_failed = "Integration update task failed: ";
inline constexpr const char* k_collection_provider_task_failed =
    "Collection provider update task failed: ";
inline constexpr const char* k_collection_migration_task_failed =
    "Collection settings migration task failed: ";
inline constexpr const char* k_connector_version_task_failed =
    "Connector version check task failed: ";
inline constexpr const char* k_connector_update_task_failed = "Connector update task failed: ";
inline constexpr const char* k_save_task_failed = "Integration save task failed: ";
inline constexpr const char* k_read_configuration_task_failed =
    "Configuration file read task failed: ";
inline constexpr const char* k_install_task_failed = "Connector installation task failed: ";
inline constexpr const char* k_disconnect_task_failed = "Integration disconnect task failed: ";
// A page asked for a file that the user did not just drop onto its window.
inline constexpr const char* k_file_not_dropped =
    "Only a file dropped onto the settings window can be read.";
inline constexpr const char* k_snapshot_diagnostics_lock_poisoned =
    "Quenfold snapshot diagnostics lock was poisoned.";

// Codex discovery as the connector runner and the diagnostics see it: the Codex provider's.
integration::CodexLocator codex_locator();

// Setup: the integration state with its paths under the (existing) application data directory
// and the state file loaded; the error text ends start-up. Main thread.
[[nodiscard]] tl::expected<std::shared_ptr<integration::ServiceIntegrationState>, std::string>
load_service_integration_state(const std::filesystem::path& app_data_dir,
                               const common::Environment& env);

// The lines the basic diagnostics show for the last snapshots reply.
std::string snapshot_diagnostics_summary(const nlohmann::json& reply);

struct BasicDiagnosticsInputs {
    std::optional<std::string> snapshot_diagnostics;
    std::optional<nlohmann::json> usage_payload;
};

// The pre-step of `integration_diagnostics`: for kind "basic" exactly, the summary of the last
// snapshots reply and the last usage payload (each none while there is none yet); nothing for
// other kinds. The poisoned-lock text of either cache rejects the call. Any thread; short.
[[nodiscard]] tl::expected<BasicDiagnosticsInputs, std::string>
gather_diagnostics_inputs(const DesktopEngine& engine, std::string_view kind);

// The bodies of `integration_status` and `integration_diagnostics`. Blocking pool.
[[nodiscard]] BodyResult integration_status(integration::ServiceIntegrationState& state);
[[nodiscard]] BodyResult integration_diagnostics(integration::ServiceIntegrationState& state,
                                                 const std::string& kind,
                                                 BasicDiagnosticsInputs inputs);

} // namespace quenfold::desktop
