#pragma once

// Runs of the connector tool `tethermill` and what its output says.

#include <quenfold/integration/state.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenfold::integration {

inline constexpr std::string_view k_connector_not_installed = "tethermill is not installed.";
inline constexpr std::string_view k_connector_timed_out = "The Connector operation timed out.";
// Each stream of a run is kept up to this many bytes (its tail).
inline constexpr std::size_t k_connector_stream_cap = 4 * 1024 * 1024;
// What any message or report shows of a connector output at most, in characters.
inline constexpr std::size_t k_connector_text_limit = 4000;

// Both streams as lossy UTF-8 with the stored token masked (ASCII case ignored).
struct ConnectorRunOutput {
    std::string stdout_text;
    std::string stderr_text;
    bool failed = false; // anything but a normal exit with code 0
};

// The search path of a connector run. Owns its private "codex" alias directory, which goes
// with the record (a failure to remove it is ignored).
class ConnectorProcessEnvironment {
  public:
    ConnectorProcessEnvironment(std::string path, std::optional<std::filesystem::path> codex,
                                std::optional<std::filesystem::path> alias);
    ConnectorProcessEnvironment(ConnectorProcessEnvironment&& other) noexcept;
    ConnectorProcessEnvironment& operator=(ConnectorProcessEnvironment&&) = delete;
    ConnectorProcessEnvironment(const ConnectorProcessEnvironment&) = delete;
    ConnectorProcessEnvironment& operator=(const ConnectorProcessEnvironment&) = delete;
    ~ConnectorProcessEnvironment();

    std::string path_value;
    std::optional<std::filesystem::path> codex_executable;
    std::optional<std::filesystem::path> alias_directory;
};

struct ConnectorCommand {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    // Set on top of the inherited environment.
    std::vector<std::pair<std::string, std::string>> extra_env;
};

// Whether the managed connector's executable is a regular file (links followed); a failed lookup
// counts as none.
bool connector_present(const ServiceIntegrationState& state);

// Runs the managed connector with these arguments. "tethermill is not installed." at once when
// the executable is not a regular file. Blocking; any thread.
[[nodiscard]] Result<ConnectorRunOutput>
run_connector_command(ServiceIntegrationState& state, const std::vector<std::string>& arguments,
                      std::optional<std::string> input, std::chrono::seconds deadline);

// Runs any program as a connector child: one at a time under the connector process lock, in
// its own process group with the connector PATH, killed as a group at the deadline.
[[nodiscard]] Result<ConnectorRunOutput> run_connector_process(ServiceIntegrationState& state,
                                                               const ConnectorCommand& command,
                                                               std::optional<std::string> input,
                                                               std::chrono::seconds deadline);

// The PATH a connector child gets, with a private alias directory when the detected Codex
// executable is not called "codex". Blocking (it runs the Codex discovery); any thread.
[[nodiscard]] Result<ConnectorProcessEnvironment>
prepare_connector_path(const ServiceIntegrationState& state);

// Both streams trimmed, the non-empty ones joined by "\n", standard output first.
std::string connector_output_text(const ConnectorRunOutput& output);

// Whether a connector's output says the plugin it was asked about is not installed or not found
// (any letter case).
bool reports_plugin_missing(std::string_view output);

// The value of the first "key: value" line whose trimmed key equals key (ASCII case ignored),
// trimmed; none without such a line.
std::optional<std::string> find_output_value(std::string_view text, std::string_view key);

struct ConnectorVersionReport {
    std::string version;                       // at most 120 characters
    std::optional<std::string> latest_version; // at most 120 characters
    std::string availability;                  // "update_available", "up_to_date" or "unavailable"
};

[[nodiscard]] Result<ConnectorVersionReport> parse_connector_version(std::string_view text);
std::vector<std::uint64_t> version_number_parts(std::string_view text);
// True when candidate is newer than installed.
bool compare_versions(std::string_view candidate, std::string_view installed);
void store_connector_version(StoredIntegration& record, const ConnectorVersionReport& report);
// Runs "version" (20 s) and parses it; a failed run gives its redacted output.
[[nodiscard]] Result<ConnectorVersionReport> read_connector_version(ServiceIntegrationState& state);

std::vector<std::string> connector_plugin_names(const std::vector<std::string>& provider_ids);
// The plugins of the enhanced selection; "codex" alone for a record that never had one.
std::vector<std::string> enhanced_connector_plugins(const StoredIntegration& record);

// A connector output fit to show: the token (ASCII case ignored) and every x-token line masked,
// trimmed, at most 4000 characters; "No diagnostic output." when nothing is left.
std::string redact_connector_output(std::string_view text, std::string_view token);

} // namespace quenfold::integration
