#pragma once

// Claude Code's configuration directory and the JSON files kept in it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <quenfold/claude_code/context.hpp>
#include <quenfold/claude_code/error.hpp>
#include <quenfold/common/atomic_file.hpp>

namespace quenfold::claude_code {

using Json = nlohmann::json;

struct ClaudeConfigDirs {
    std::filesystem::path path;
    // `path` first, then other directories that look like configuration directories.
    std::vector<std::filesystem::path> candidates;
    // "quenfold_override", "claude_config_dir" or "default".
    const char* source = "default";
    bool ambiguous = false;
};

inline constexpr std::uint64_t k_settings_limit = 4 * 1024 * 1024;
inline constexpr std::uint64_t k_backup_limit = 4 * 1024 * 1024;
inline constexpr std::uint64_t k_preferences_limit = 512 * 1024;
inline constexpr std::uint64_t k_status_cache_limit = 512 * 1024;

// The directory every Claude Code function uses, with the other candidates
// found in the home directory. nullopt when no override is usable and neither
// HOME nor USERPROFILE is set. Never fails; any thread.
std::optional<ClaudeConfigDirs> resolve_claude_config_dirs(const ClaudeContext& ctx);

// Only the chosen directory, without scanning the home directory for other
// candidates: what the status-line hook needs, cheaply.
std::optional<std::filesystem::path> claude_config_path(const ClaudeContext& ctx);

// Reads and strictly parses a JSON file of at most `limit_bytes`.
// InvalidData: "<path> is too large" or the parser's message; Operation: the OS error.
[[nodiscard]] Result<Json> read_json_file_limited(const std::filesystem::path& path,
                                                  std::uint64_t limit_bytes);

// Writes `value` pretty-printed (two spaces, sorted keys) through a unique
// temporary file and a rename. A replaced file keeps its mode; a new file is 0600.
[[nodiscard]] Result<void> write_json_atomically(const std::filesystem::path& path,
                                                 const Json& value, common::AtomicMode mode = {});

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Regular file or directory, following links; errors count as false.
bool is_regular_file_following(const std::filesystem::path& path);
bool is_directory_following(const std::filesystem::path& path);

} // namespace quenfold::claude_code
