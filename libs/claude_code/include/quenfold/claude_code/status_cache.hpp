#pragma once

// The status-line quota cache "quenfold-status.json": written by the hook on
// every status-line refresh, read by the snapshot and the integration status.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <quenfold/claude_code/config.hpp>

namespace quenfold::claude_code {

struct ClaudeRateLimitWindow {
    double used_percentage = 0;
    std::uint64_t resets_at = 0;
    friend bool operator==(const ClaudeRateLimitWindow&, const ClaudeRateLimitWindow&) = default;
};

struct ClaudeRateLimits {
    std::optional<ClaudeRateLimitWindow> five_hour;
    std::optional<ClaudeRateLimitWindow> seven_day;
    bool any() const { return five_hour.has_value() || seven_day.has_value(); }
    friend bool operator==(const ClaudeRateLimits&, const ClaudeRateLimits&) = default;
};

struct ClaudeStatusCache {
    std::uint32_t schema_version = 1;
    std::uint64_t captured_at = 0;
    std::uint64_t first_captured_at = 0; // 0: unknown
    std::uint64_t capture_count = 0;     // 0 only in caches of the older format
    bool saw_api_response = false;
    std::optional<std::string> claude_version;
    ClaudeRateLimits rate_limits;
    friend bool operator==(const ClaudeStatusCache&, const ClaudeStatusCache&) = default;
};

inline constexpr const char* k_status_cache_file = "quenfold-status.json";

// QUENFOLD_CLAUDE_STATUS_CACHE when set to an absolute path, else the
// configuration directory's "quenfold-status.json". nullopt when there is no
// configuration directory.
std::optional<std::filesystem::path> claude_status_cache_path(const ClaudeContext& ctx);
// The same rule for an already resolved configuration directory.
std::filesystem::path status_cache_path_in(const ClaudeContext& ctx,
                                           const std::filesystem::path& config_dir);

// InvalidData / Operation from the file reader, or "Invalid Claude quota
// cache: ..." / "Unsupported Claude quota cache schema N".
[[nodiscard]] Result<ClaudeStatusCache> read_claude_status_cache(const std::filesystem::path& path);

// The window "five_hour" or "seven_day" of a status document, percentage
// clamped to 0..100; nullopt when absent or malformed.
std::optional<ClaudeRateLimitWindow> read_claude_rate_limit_window(const Json& document,
                                                                   const char* name);

// The next record from a status document and the previous record. Never fails.
ClaudeStatusCache build_claude_status_cache(const Json& document, std::uint64_t now_unix_seconds,
                                            const std::optional<ClaudeStatusCache>& previous);

Json write_claude_version(const std::optional<std::string>& version);
Json write_claude_rate_limit_window(const std::optional<ClaudeRateLimitWindow>& window);
Json write_claude_rate_limits(const ClaudeRateLimits& limits);
Json write_claude_status_cache(const ClaudeStatusCache& cache);

} // namespace quenfold::claude_code
