#pragma once
// The Codex usage provider: snapshots from the app-server, the ChatGPT profile endpoints,
// Codex's login file and session history, plus the Codex-only raw requests.

#include <quenfold/codex/app_server.hpp>
#include <quenfold/codex/profile_usage.hpp>
#include <quenfold/codex/snapshot.hpp>
#include <quenfold/common/clock.hpp>
#include <quenfold/common/json.hpp>
#include <quenfold/engine/provider.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quenfold::codex {

// Where the provider gets its outside data; every member has a real default.
struct CodexProviderContext {
    // The executable the descriptor reports (probe_codex_binary).
    std::function<CodexResult<std::filesystem::path>()> probe;
    // A fresh app-server child (start_first_working_app_server).
    std::function<CodexResult<CodexAppServerClient>()> start_app_server;
    // The ChatGPT endpoints (default_profile_usage_client); must outlive the provider.
    const ProfileUsageClient* profile_client = nullptr;
    // The local login record (read_codex_auth_file).
    std::function<CodexResult<Json>()> read_auth_file;
    // Rate limits from the session history (read_cached_session_rate_limits).
    std::function<CodexResult<Json>()> read_session_rate_limits;
    // Wall and monotonic time; must outlive the provider.
    const common::Clock* clock = nullptr;
};

// The context of the running program.
CodexProviderContext system_codex_context();

inline constexpr std::string_view k_codex_provider_id = "codex";

// The Codex descriptor: probes for the executable anew at every call.
engine::ProviderDescriptor codex_descriptor(const CodexProviderContext& context);
engine::ProviderDescriptor codex_descriptor();

// Serves the engine's six provider operations. Not thread-safe: the engine calls it from the
// thread that holds its lock. Dropping it ends its app-server child.
class CodexProvider final : public engine::UsageProvider {
  public:
    explicit CodexProvider(CodexProviderContext context = system_codex_context());

    engine::ProviderDescriptor descriptor() override;
    [[nodiscard]] engine::ProviderResult<engine::ProviderSnapshot>
    snapshot(const std::string& instance) override;
    [[nodiscard]] engine::ProviderResult<engine::ProviderSnapshot>
    refresh(const std::string& instance) override;
    [[nodiscard]] engine::ProviderResult<engine::ProviderSnapshot>
    cached_snapshot(const std::string& instance) override;
    bool is_connected() override;
    // "codex.raw" (read-only app-server methods only), "account.read", "threads.list",
    // "threads.read", "usage.refresh", "account.usage.read".
    [[nodiscard]] engine::ProviderResult<Json> raw_request(const std::string& method,
                                                           Json params) override;
    // Forgets the process-wide login-shell PATH cache.
    void reset_discovery() override;

    // One collection; serves the cached snapshot (same identity, under 30 s) unless forced.
    // Fails only for an instance other than "default".
    [[nodiscard]] engine::ProviderResult<engine::ProviderSnapshot>
    collect_codex_snapshot(const std::string& instance, bool force);
    // The cached snapshot when the live ChatGPT identity still matches it (and, with the
    // freshness limit, when it is under 30 s old); drops it otherwise.
    std::optional<engine::ProviderSnapshot> read_cached_codex_snapshot(bool freshness_limit);

    const CodexProviderState& state() const { return m_state; }
    CodexProviderState& state() { return m_state; }

  private:
    [[nodiscard]] engine::ProviderResult<CodexAppServerClient*> client_check();
    engine::ProviderError request_failed(const CodexClientError& error);
    std::uint64_t unix_now() const;

    CodexProviderContext m_context;
    CodexProviderState m_state;
};

std::shared_ptr<engine::UsageProvider> make_codex_provider();
std::shared_ptr<engine::UsageProvider> make_codex_provider(CodexProviderContext context);

} // namespace quenfold::codex
