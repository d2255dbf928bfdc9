/*
 * Finds the `claude` program and the files it keeps, and turns the findings into a provider
 * descriptor. Working out the file paths is separate from the search for the program, which starts
 * candidates to test them, so a caller can put the slow half off. Both halves fill one state
 * object. Its file paths are places to look, and whether something is there is checked when the
 * descriptor is built.
 */
#include <quenfold/claude_code/provider.hpp>
#include <quenfold/common/json.hpp>
#include <quenfold/engine/ids.hpp>

#include <quenfold/common/process.hpp>

#include "support.hpp"

namespace quenfold::claude_code {

namespace fs = std::filesystem;

namespace {

// HOME even when empty, else USERPROFILE.
std::optional<fs::path> home_for_search(const ClaudeContext& ctx) {
    if (auto home = ctx.env.get("HOME")) {
        return fs::path(*home);
    }
    if (auto profile = ctx.env.get("USERPROFILE")) {
        return fs::path(*profile);
    }
    return std::nullopt;
}

// The order is the priority, since the caller takes the first usable one: fixed directories, then
// the home directory, then PATH in its own order. Duplicates stay in the list, so a program that
// fails may be probed twice.
std::vector<fs::path> executable_candidates(const ClaudeContext& ctx) {
    std::vector<fs::path> candidates;
    for (const auto& dir : ctx.fixed_search_dirs) {
        candidates.push_back(dir / "claude");
    }
    // An empty or relative home would name a file in the working directory,
    // like an empty PATH entry.
    if (auto home = home_for_search(ctx); home && home->is_absolute()) {
        candidates.push_back(*home / ".local/bin" / "claude");
        candidates.push_back(*home / "bin" / "claude");
    }
    if (auto path = ctx.env.get("PATH")) {
        std::string_view rest = *path;
        for (;;) {
            auto colon = rest.find(':');
            // For the last entry `colon` is npos and substr takes all that is left. "/a::/b" gives
            // "/a", "" and "/b", of which the empty one is skipped.
            std::string_view entry = rest.substr(0, colon);
            // Empty and relative entries would pick a binary from whatever
            // directory the program was started in.
            if (!entry.empty() && entry.front() == '/') {
                candidates.push_back(fs::path(std::string(entry)) / "claude");
            }
            if (colon == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(colon + 1);
        }
    }
    return candidates;
}

bool usable(const ClaudeContext& ctx, const fs::path& candidate) {
    // The file check comes first, so no process is started for a path that is missing or a
    // directory.
    return is_regular_file_following(candidate) && probe_claude_version(ctx, candidate);
}

} // namespace

std::optional<fs::path> find_claude_executable(const ClaudeContext& ctx) {
    // An override that is not usable is no error; the normal search goes on.
    if (auto binary = ctx.env.get_non_empty("CLAUDE_BINARY"); binary && usable(ctx, *binary)) {
        return fs::path(*binary);
    }
    for (auto& candidate : executable_candidates(ctx)) {
        if (usable(ctx, candidate)) {
            return std::move(candidate);
        }
    }
    return std::nullopt;
}

ClaudeCodeState detect_claude_files(const ClaudeContext& ctx) {
    ClaudeCodeState state;
    auto config_dir = claude_config_path(ctx);
    if (config_dir) {
        state.stats_cache_path = *config_dir / "stats-cache.json";
        state.projects_dir = *config_dir / "projects";
    }
    state.status_cache_path = claude_status_cache_path(ctx);
    return state;
}

bool probe_claude_version(const ClaudeContext& ctx, const fs::path& candidate) {
    common::ProcessSpec spec;
    spec.argv = {program_argument(candidate), "--version"};
    // The deadline holds for one candidate, so several hanging ones add up.
    spec.deadline = ctx.probe_deadline;
    // Only the exit status matters.
    spec.max_stdout_bytes = 0;
    spec.max_stderr_bytes = 0;
    auto result = common::run_process(spec);
    return result && !result->timed_out && result->status.success();
}

ClaudeCodeState detect_claude_code(const ClaudeContext& ctx) {
    auto state = detect_claude_files(ctx);
    state.claude_executable = find_claude_executable(ctx);
    return state;
}

// Looks at the disk on each call, so two descriptors from the same state can differ.
engine::ProviderDescriptor claude_descriptor(const ClaudeCodeState& state) {
    bool stats = state.stats_cache_path && is_regular_file_following(*state.stats_cache_path);
    bool quota_cache =
        state.status_cache_path && is_regular_file_following(*state.status_cache_path);
    bool sessions = state.projects_dir && is_directory_following(*state.projects_dir);
    bool executable = state.claude_executable.has_value();

    engine::ProviderDescriptor descriptor;
    descriptor.id = std::string(engine::k_claude_code_provider_id);
    descriptor.display_name = "Claude Code";
    // Availability depends on the program alone. With just the files present the usage
    // capabilities are still listed, but the provider is marked unavailable.
    descriptor.available = executable;
    descriptor.capabilities.push_back("diagnostics.read");
    if (stats || sessions) {
        descriptor.capabilities.push_back("usage.tokens");
        descriptor.capabilities.push_back("usage.tokens.history");
    }
    // Either source will do: the program can print the login status, and build_claude_account can
    // infer an account from cached quota windows.
    if (quota_cache || executable) {
        descriptor.capabilities.push_back("account.read");
    }
    if (quota_cache) {
        descriptor.capabilities.push_back("usage.quotas");
    }
    engine::ProviderInstance instance;
    instance.id = std::string(engine::k_default_instance_id);
    instance.display_name = std::string(engine::k_default_instance_display_name);
    instance.available = executable;
    // Names the strongest evidence found; a sessions directory alone sets no detail.
    if (executable) {
        instance.detail = path_text(*state.claude_executable);
    } else if (stats) {
        instance.detail = path_text(*state.stats_cache_path);
    } else if (quota_cache) {
        instance.detail = path_text(*state.status_cache_path);
    }
    descriptor.instances.push_back(std::move(instance));
    return descriptor;
}

} // namespace quenfold::claude_code
