#pragma once

// Daily token counts from Claude Code's local files: its statistics file,
// or else the session files under "projects".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <quenfold/claude_code/provider.hpp>

namespace quenfold::claude_code {

inline constexpr std::uint64_t k_stats_cache_limit = 4 * 1024 * 1024;

struct SessionFile {
    std::filesystem::path path;
    std::chrono::nanoseconds modified{0}; // since the Unix epoch
    std::uint64_t size = 0;
};

using DayTokens = std::pair<std::string, std::uint64_t>;

// The statistics file first, the session files when it is missing or
// unreadable. Appends at most two warnings. Never fails.
std::optional<engine::ObservedValue<engine::TokenUsage>>
read_claude_token_usage(const ClaudeContext& ctx, ClaudeCodeState& state,
                        std::uint64_t collected_at, std::vector<std::string>& warnings);

[[nodiscard]] Result<engine::TokenUsage> read_claude_stats_cache(const std::filesystem::path& path);
std::optional<DayTokens> read_stats_cache_day(const Json& element);

// Cached for 300 s; Operation when a directory cannot be listed.
[[nodiscard]] Result<std::optional<engine::TokenUsage>>
read_claude_sessions(const ClaudeContext& ctx, ClaudeCodeState& state);

[[nodiscard]] Result<void> collect_claude_session_files(const std::filesystem::path& directory,
                                                        unsigned depth,
                                                        std::vector<SessionFile>& list);

// Steps after the walk: newest first, within the file and byte budgets, one
// count per message. nullopt when no line counted. Reads up to `threads`
// files at once; the result does not depend on it.
std::optional<engine::TokenUsage> scan_claude_session_files(std::vector<SessionFile> files,
                                                            unsigned threads);

// The scan's thread count: the processors this process may run on, from 1 to 16.
unsigned claude_scan_threads();

engine::TokenUsage token_usage_from_days(const std::vector<DayTokens>& days);

} // namespace quenfold::claude_code
