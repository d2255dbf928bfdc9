#pragma once

// The connection to the data endpoint: saving the endpoint, token and tags, and reading a
// configuration file the user dropped onto the settings window.

#include <quenfold/integration/state.hpp>
#include <quenfold/integration/status.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quenfold::integration {

inline constexpr std::string_view k_endpoint_not_url =
    "The ingest endpoint must be a valid HTTP or HTTPS URL.";
inline constexpr std::string_view k_endpoint_not_base =
    "The ingest endpoint must be a valid HTTP or HTTPS base URL without query parameters.";
inline constexpr std::string_view k_tags_required = "user_id and user_name are required.";
inline constexpr std::string_view k_token_required = "X-Token is required.";
inline constexpr std::string_view k_select_json_file = "Select a JSON configuration file.";
inline constexpr std::string_view k_configuration_too_large =
    "The configuration file must be smaller than 1 MB.";
inline constexpr std::string_view k_configuration_not_utf8 =
    "The configuration file must contain valid UTF-8 text.";
inline constexpr std::size_t k_max_configuration_bytes = 1024 * 1024;

// The trimmed endpoint as a browser serialises it, without trailing slashes; http or https
// with a host and nothing but a path. Pure.
[[nodiscard]] Result<std::string> normalize_endpoint(std::string_view endpoint);

// The trimmed value, or "<label> is invalid." when it is over 1024 bytes or holds a control
// character (U+0000-U+001F, U+007F-U+009F). An empty value passes. Pure.
[[nodiscard]] Result<std::string> validate_tag_value(std::string_view value,
                                                     std::string_view label);

struct ConnectionSettings {
    std::string endpoint;
    std::string x_token; // empty after trimming: keep the stored token
    std::string user_id;
    std::string user_name;
};

// Hands a saved connection to the installed connector, plugin by plugin (the plugins of the
// enhanced selection that the connector lists). Blocking.
[[nodiscard]] Result<void> reconfigure_installed_connector(ServiceIntegrationState& state,
                                                           const StoredIntegration& record,
                                                           const std::string& token);

// Validates and stores the connection (the state file, then the token file, the second undone
// by restoring the first when it fails), applies the three saved members to the record in
// memory, hands the settings to an installed connector and answers the status. Blocking.
[[nodiscard]] Result<IntegrationStatus>
save_connection_configuration(ServiceIntegrationState& state, const ConnectionSettings& settings);

// The whole text of a JSON configuration file of at most 1 MiB: opened without following a
// link and without blocking, and only when it is a regular file. Blocking.
[[nodiscard]] Result<std::string> read_configuration_file(const std::filesystem::path& path);

} // namespace quenfold::integration
