#pragma once

// Finding the Codex executable. Desktop sessions rarely carry the PATH the
// user's shell sets up, so the common install locations are searched by hand
// and the login shell's PATH is asked for only when all of them have failed.

#include <quenfold/common/env.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quenfold::codex {

using PathList = std::vector<std::filesystem::path>;

using Environment = common::Environment;

// HOME when set (even empty), else USERPROFILE when set, else none.
std::optional<std::filesystem::path> user_home_dir(const Environment& env);

// The fixed install directories searched after PATH, in order.
const PathList& default_fixed_dirs();

// Component-wise equality: repeated separators, a trailing separator and
// inner "." components do not count; links are not resolved.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// Appends unless an equal path (see same_path) is already listed.
void push_unique_path(PathList& list, const std::filesystem::path& path);

// A regular file (links followed) with at least one execute bit.
bool is_executable_file(const std::filesystem::path& path);

// push_unique_path when `path` passes is_executable_file.
void push_if_executable(PathList& list, const std::filesystem::path& path);

// At most 128 entries of `dir` as dir/name, sorted by name bytes; empty when
// the directory cannot be opened.
PathList list_dir_sorted(const std::filesystem::path& dir);

// Appends E/suffix for every listed entry E of `dir` whose E/suffix is a
// directory, without duplicates.
void versioned_bin_dirs(const std::filesystem::path& dir, const std::filesystem::path& suffix,
                        PathList& list);

// Bounded search for executables named "codex" below a packages directory.
// `budget` counts directory listings across the whole recursion.
void scan_codex_packages(const std::filesystem::path& dir, unsigned depth, unsigned& budget,
                         std::set<std::string>& visited, PathList& candidates);

// Where npm prefixes and node version managers put executables, in order.
PathList node_manager_bin_dirs(const Environment& env,
                               const std::optional<std::filesystem::path>& home);

struct DiscoveryContext {
    Environment env = Environment::current();
    PathList fixed_dirs = default_fixed_dirs();
    // Produces the login shell's candidates; empty means login_shell_path().
    std::function<PathList()> shell_tail;
};

// The discovered candidates, then (only once they are used up) the login
// shell's candidates. Not thread-safe; each walk takes its own value.
class CodexCandidates {
  public:
    CodexCandidates(PathList discovered, std::function<PathList()> tail);

    // The next candidate, or none once both parts are used up. The login
    // shell is asked at most once, and only when the discovered list is done.
    std::optional<std::filesystem::path> next_candidate();

    const PathList& discovered() const { return m_discovered; }

  private:
    enum class TailState { NotProduced, Producing, Finished };

    PathList m_discovered;
    std::size_t m_position = 0;
    std::function<PathList()> m_tail_source;
    TailState m_tail_state = TailState::NotProduced;
    PathList m_tail;
    std::size_t m_tail_position = 0;
};

// Never fails; runs nothing, only inspects the file system. Any thread.
CodexCandidates discover_codex_binaries(const DiscoveryContext& context);
CodexCandidates discover_codex_binaries();

} // namespace quenfold::codex
