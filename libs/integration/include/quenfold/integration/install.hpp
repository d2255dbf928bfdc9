#pragma once

// Installing the connector tool: the one-time copy of the user's connector configuration, the
// maker's installer script, and the block that puts the tool on the user's PATH.

#include <quenfold/integration/state.hpp>
#include <quenfold/integration/status.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenfold::integration {

inline constexpr std::string_view k_profile_begin = "# >>> Quenfold tethermill >>>";
inline constexpr std::string_view k_profile_end = "# <<< Quenfold tethermill <<<";
inline constexpr std::string_view k_connector_path_invalid =
    "The managed Connector path is invalid.";
inline constexpr std::string_view k_connector_path_unsafe =
    "The managed Connector directory cannot be put on the shell PATH: its name is not plain text.";
inline constexpr std::string_view k_installer_large =
    "The Connector installer is unexpectedly large.";
inline constexpr std::string_view k_installer_empty_or_large =
    "The Connector installer is empty or unexpectedly large.";
inline constexpr std::string_view k_installer_no_executable =
    "The installer completed without creating tethermill.";
inline constexpr std::size_t k_max_installer_bytes = 1024 * 1024;
// The variable that may replace the built-in download origin with a loopback https origin.
inline constexpr std::string_view k_connector_origin_variable = "QUENFOLD_CONNECTOR_ORIGIN";

// The https origin the installer comes from: the build's, or the loopback override.
std::string connector_download_origin(const common::Environment& env);

// The profile text without any complete block (and the one line end after each). A begin
// marker without an end marker after it stays, and so do the lines between two begin markers.
std::string remove_shell_profile_block(std::string_view text);

// Replaces the file at `target` (a symbolic link stays and its file is written) keeping the
// permission bits it had, 0644 for a new file. On failure the file is unchanged.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& target,
                                                 std::string_view bytes);

// A profile's whole text, none when it does not exist; text that is not UTF-8 is an error.
[[nodiscard]] Result<std::optional<std::string>>
read_shell_profile(const std::filesystem::path& path);

// The profiles that get the PATH block: those of the shell that exist, bash's login file being
// the first of ~/.bash_profile, ~/.bash_login and ~/.profile that exists.
std::vector<std::filesystem::path> path_block_profiles(const IntegrationPaths& paths);
// Every profile a block may have been written into.
std::vector<std::filesystem::path> profiles_to_clean(const IntegrationPaths& paths);

// Writes the block at the end of each profile of path_block_profiles, in order, stopping at the
// first failure.
[[nodiscard]] Result<void> write_shell_path_block(const ServiceIntegrationState& state);

// Downloads and runs the installer for this record and token, then tightens the connector's
// configuration and writes the PATH block. Blocking.
[[nodiscard]] Result<void> install_connector(ServiceIntegrationState& state,
                                             const StoredIntegration& record,
                                             const std::string& token);

// The command body: installs unless the executable is there (then only the configuration modes
// and the PATH block are made good), reads and stores the version, answers the status.
[[nodiscard]] Result<IntegrationStatus> install_enhanced_connector(ServiceIntegrationState& state);

} // namespace quenfold::integration
