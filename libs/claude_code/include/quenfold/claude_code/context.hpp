#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <quenfold/common/clock.hpp>
#include <quenfold/common/env.hpp>

namespace quenfold::claude_code {

// Everything the Claude Code functions take from the outside world. system()
// reads the process environment and the real clock; tests inject their own.
struct ClaudeContext {
    common::Environment env;
    const common::Clock* clock = nullptr;

    // Fixed places searched for `claude` before home and PATH.
    std::vector<std::filesystem::path> fixed_search_dirs{"/opt/homebrew/bin", "/usr/local/bin"};

    std::chrono::milliseconds probe_deadline{2000};
    std::chrono::milliseconds auth_status_deadline{3000};
    std::chrono::milliseconds previous_status_line_deadline{3000};

    static ClaudeContext system();

    // Whole Unix seconds; nullopt before 1970.
    std::optional<std::uint64_t> unix_now() const;
    std::chrono::steady_clock::time_point monotonic_now() const;
};

} // namespace quenfold::claude_code
