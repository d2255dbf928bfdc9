#pragma once

// The Claude Code provider: detection of Claude Code's files and executable,
// its descriptor and its snapshot. Every operation runs on the thread that
// holds the engine, one at a time.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <quenfold/claude_code/config.hpp>
#include <quenfold/claude_code/status_cache.hpp>
#include <quenfold/common/process.hpp>
#include <quenfold/engine/provider.hpp>
#include <quenfold/engine/snapshot.hpp>

namespace quenfold::claude_code {

// What detection found, and the provider's two caches.
struct ClaudeCodeState {
    std::optional<std::filesystem::path> stats_cache_path;
    std::optional<std::filesystem::path> claude_executable;
    std::optional<std::filesystem::path> status_cache_path;
    std::optional<std::filesystem::path> projects_dir;
    // Last completed session scan; an empty usage records that it found nothing.
    std::optional<
        std::pair<std::chrono::steady_clock::time_point, std::optional<engine::TokenUsage>>>
        session_usage_cache;
    // Last run of `claude auth status --json`; no value when it failed.
    std::optional<std::pair<std::chrono::steady_clock::time_point, std::optional<Json>>>
        auth_status_cache;
};

// Finds Claude Code's files and a working `claude`. Never fails. Runs the
// version probe of each candidate, so it may block for a few seconds.
ClaudeCodeState detect_claude_code(const ClaudeContext& ctx);

// Whether `candidate --version` exits with 0 before the probe deadline.
bool probe_claude_version(const ClaudeContext& ctx, const std::filesystem::path& candidate);

// Built from the recorded paths and the files present now. Runs no process.
engine::ProviderDescriptor claude_descriptor(const ClaudeCodeState& state);

// One full collection. Unavailable for an instance other than "default" or
// when no source gave anything. `claude auth status --json` runs on a thread
// of its own while the session files are scanned.
[[nodiscard]] engine::ProviderResult<engine::ProviderSnapshot>
collect_claude_snapshot(const ClaudeContext& ctx, ClaudeCodeState& state,
                        const std::string& instance_id);

// `claude auth status --json` parsed, or the error of the run.
[[nodiscard]] Result<Json> run_claude_auth_status(const ClaudeContext& ctx,
                                                  const std::filesystem::path& executable);

// What a run of `claude auth status --json` left, read: its JSON document, also from a run that
// failed but still printed a boolean "loggedIn"; otherwise the failure. Pure.
[[nodiscard]] Result<Json> read_claude_auth_status_output(const common::ProcessOutput& output);

std::optional<engine::ObservedValue<engine::AccountInfo>>
build_claude_account(const std::optional<Json>& auth, const std::optional<ClaudeStatusCache>& cache,
                     std::uint64_t collected_at);
std::optional<engine::ObservedValue<std::vector<engine::QuotaWindow>>>
build_claude_quotas(const std::optional<ClaudeStatusCache>& cache);

// The engine's status-line methods over install_claude_status_line and its siblings, each
// status written as JSON.
class ClaudeStatusLineIntegration final : public engine::StatusLineIntegration {
  public:
    explicit ClaudeStatusLineIntegration(ClaudeContext ctx) : m_ctx(std::move(ctx)) {}

    [[nodiscard]] engine::ProviderResult<Json> status() override;
    [[nodiscard]] engine::ProviderResult<Json>
    install(const std::filesystem::path& executable) override;
    [[nodiscard]] engine::ProviderResult<Json> uninstall() override;
    [[nodiscard]] engine::ProviderResult<Json>
    ensure(const std::filesystem::path& executable) override;

  private:
    ClaudeContext m_ctx;
};

class ClaudeCodeProvider final : public engine::UsageProvider {
  public:
    ClaudeCodeProvider(ClaudeContext ctx, ClaudeCodeState state);
    // Detects Claude Code's files. The executable is searched for once, by
    // the first operation that needs it, so construction runs no process and
    // starts no thread, and a first collection probes `claude` while it scans
    // the session files.
    explicit ClaudeCodeProvider(ClaudeContext ctx);

    engine::ProviderDescriptor descriptor() override;
    [[nodiscard]] engine::ProviderResult<engine::ProviderSnapshot>
    snapshot(const std::string& instance_id) override;
    [[nodiscard]] engine::ProviderResult<engine::ProviderSnapshot>
    refresh(const std::string& instance_id) override;
    [[nodiscard]] engine::ProviderResult<engine::ProviderSnapshot>
    cached_snapshot(const std::string& instance_id) override;
    engine::StatusLineIntegration* status_line() override { return &m_status_line; }

    // Makes the executable search first.
    const ClaudeCodeState& state();

  private:
    void finish_detection();

    ClaudeContext m_ctx;
    ClaudeCodeState m_state;
    ClaudeStatusLineIntegration m_status_line;
    bool m_executable_search_pending = false;
};

// Detects Claude Code with the process environment and the real clock.
std::shared_ptr<engine::UsageProvider> make_claude_code_provider();
std::shared_ptr<engine::UsageProvider> make_claude_code_provider(ClaudeContext ctx);

} // namespace quenfold::claude_code
