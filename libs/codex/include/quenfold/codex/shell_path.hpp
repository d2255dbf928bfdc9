#pragma once

// Asking the user's login shell for its PATH, with a process-wide cache.

#include "quenfold/codex/discovery.hpp"

#include <quenfold/common/clock.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace quenfold::codex {

inline constexpr std::string_view k_shell_path_begin = "QUENFOLD_PATH_BEGIN";
inline constexpr std::string_view k_shell_path_end = "QUENFOLD_PATH_END";

// The one shell argument that prints PATH between two NUL-framed markers.
std::string shell_path_query_command();

// The directories between the frames (absolute ones, at most 256), or the
// failure text.
[[nodiscard]] tl::expected<PathList, std::string> parse_shell_path_frame(std::string_view output);

struct ShellQueryOptions {
    std::chrono::milliseconds run_deadline{3000};
    std::chrono::seconds ttl{60};
    std::size_t output_limit = 64 * 1024;
    // Ages the cache; must outlive the cache.
    const common::Clock* clock = &common::system_clock();
};

// One shell run: the directories it printed, or the failure text.
[[nodiscard]] tl::expected<PathList, std::string>
run_shell_path_query(const std::string& shell, const std::string& mode, const Environment& env,
                     const ShellQueryOptions& options);

// The cache of the last query. Its lock is held for the whole query so that
// concurrent callers wait for one result instead of starting more shells.
class LoginShellPathCache {
  public:
    explicit LoginShellPathCache(ShellQueryOptions options = {});

    // Candidate "codex" executables in the shell's PATH; runs the shell
    // ("-ic" then "-ilc") unless a result younger than the ttl is cached.
    // Never fails. Blocks up to two shell deadlines. Any thread.
    PathList login_shell_path(const Environment& env);

    // The cached directories, whatever their age; none when not queried.
    std::optional<PathList> directories() const;
    // The cached summary {"attempts": [...], "shell": ...}; none when not queried.
    std::optional<nlohmann::json> summary() const;
    void reset();

  private:
    mutable std::mutex m_mutex;
    ShellQueryOptions m_options;
    std::optional<PathList> m_directories;
    std::chrono::steady_clock::time_point m_queried_at{};
    nlohmann::json m_summary;
};

// The process-wide cache.
LoginShellPathCache& login_shell_path_cache();

// login_shell_path_cache().login_shell_path(process environment).
PathList login_shell_path();

} // namespace quenfold::codex
