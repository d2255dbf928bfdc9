#pragma once

// Installing this program as Claude Code's status-line command, removing it
// again, and the integration status the settings page shows. All functions
// block on file I/O; call them from the engine's thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <quenfold/claude_code/config.hpp>

namespace quenfold::claude_code {

struct ClaudeStatusLineStatus {
    bool installed = false;
    bool has_existing_status_line = false;
    std::string settings_path;
    std::string cache_path;
    // "error", "waiting_for_session", "available", "plan_not_provided",
    // "waiting_for_quota", "disabled", "path_confirmation_required",
    // "status_line_confirmation_required" or "ready_to_enable".
    std::string quota_state;
    bool quota_available = false;
    std::optional<std::uint64_t> last_captured_at;
    std::optional<std::string> claude_version;
    std::string config_source;
    bool config_ambiguous = false;
    std::vector<std::string> config_candidates;
    bool auto_enable_allowed = false;
    bool explicitly_disabled = false;
    std::optional<std::string> last_error;
};

inline constexpr const char* k_hook_argument = "capture-claude-status";
inline constexpr const char* k_settings_file = "settings.json";
inline constexpr const char* k_backup_file = "quenfold-statusline-backup.json";
inline constexpr const char* k_preferences_file = "quenfold-integration.json";

// The reply of the claude.statusline methods: all fourteen keys, sorted.
Json write_claude_status_line_status(const ClaudeStatusLineStatus& status);

// "'<path>' capture-claude-status" with quotes in the path escaped for the
// shell. nullopt when the path is not valid UTF-8 (it could not be named).
std::optional<std::string> status_line_command_text(const std::filesystem::path& executable);
// Whether a "statusLine" value is this program's own.
bool is_own_status_line(const Json& status_line);

[[nodiscard]] Result<ClaudeStatusLineStatus> claude_integration_status();
[[nodiscard]] Result<ClaudeStatusLineStatus> claude_integration_status(const ClaudeContext& ctx);

// Unavailable when there is no configuration directory; InvalidData when the
// settings are not an object or the path is not valid UTF-8; Operation on I/O.
[[nodiscard]] Result<ClaudeStatusLineStatus>
install_claude_status_line(const std::filesystem::path& executable);
[[nodiscard]] Result<ClaudeStatusLineStatus>
install_claude_status_line(const ClaudeContext& ctx, const std::filesystem::path& executable);

[[nodiscard]] Result<ClaudeStatusLineStatus> uninstall_claude_status_line();
[[nodiscard]] Result<ClaudeStatusLineStatus> uninstall_claude_status_line(const ClaudeContext& ctx);

// Re-installs when installed or allowed to install unasked; else the status.
[[nodiscard]] Result<ClaudeStatusLineStatus>
ensure_claude_status_line(const std::filesystem::path& executable);
[[nodiscard]] Result<ClaudeStatusLineStatus>
ensure_claude_status_line(const ClaudeContext& ctx, const std::filesystem::path& executable);

[[nodiscard]] Result<void>
write_claude_integration_preferences(const std::filesystem::path& config_directory,
                                     bool quota_collection_disabled);

} // namespace quenfold::claude_code
