#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <quenfold/engine/engine.hpp>

#include "command_host.hpp"
#include "poison_lock.hpp"

namespace quenfold::desktop {

class DiagnosticLogger;

inline constexpr const char* k_engine_lock_poisoned = "Quenfold Engine lock was poisoned.";
inline constexpr const char* k_usage_cache_lock_poisoned =
    "Quenfold usage cache lock was poisoned.";
inline constexpr const char* k_engine_task_failed = "Quenfold Engine task failed: ";

struct CachedUsage {
    nlohmann::json payload;
    std::uint64_t revision = 0;
    std::chrono::steady_clock::time_point updated_at;
};

struct UsageCacheRead {
    nlohmann::json payload;
    std::uint64_t age_ms = 0;
    std::uint64_t revision = 0;
};

// The engine as the pages reach it: one request at a time behind the engine mutex, plus the last
// results that later readers take without calling the engine. Shared by every command thread.
class DesktopEngine {
  public:
    struct Options {
        // The Codex installation report; by default none (null).
        std::function<nlohmann::json()> discovery_report;
        std::function<std::chrono::steady_clock::time_point()> monotonic_now;
    };

    explicit DesktopEngine(engine::UsageEngine usage_engine);
    DesktopEngine(engine::UsageEngine usage_engine, Options options);

    std::shared_ptr<PoisonMutex<engine::UsageEngine>> engine;
    std::atomic<std::uint64_t> next_request_id{1};
    PoisonRwLock<std::optional<CachedUsage>> usage_cache;
    PoisonRwLock<std::optional<nlohmann::json>> snapshot_diagnostics;
    PoisonMutex<std::optional<nlohmann::json>> logged_discovery_report;
    std::atomic<std::uint64_t> next_usage_revision{1};

    nlohmann::json discovery_report() const;
    std::chrono::steady_clock::time_point monotonic_now() const;

  private:
    Options m_options;
};

// The usage cache: nothing while empty, or the failure text of a poisoned lock.
[[nodiscard]] tl::expected<std::optional<UsageCacheRead>, std::string>
read_usage_cache(const DesktopEngine& state);

// The reply of `cached_usage`: null, or {payload, ageMs, revision}.
[[nodiscard]] BodyResult cached_usage(const DesktopEngine& state);

// One entry per string warning of each snapshot, then one per element of "errors".
void log_snapshot_diagnostics(DiagnosticLogger& logger, const nlohmann::json& result);
// Writes the Codex installation report when it differs from the one written last.
void log_codex_discovery(DesktopEngine& state, DiagnosticLogger& logger);

// The body of `engine_request`: runs request `id` under the engine mutex, then logs, stores the
// caches and answers with the engine's result or its error message. Blocking pool.
[[nodiscard]] BodyResult engine_request(DesktopEngine& state, DiagnosticLogger& logger,
                                        std::uint64_t id, const std::string& method,
                                        nlohmann::json params);
// Logs an engine task that ended abnormally; `rejection` is the text the page is given.
void log_engine_task_failure(DiagnosticLogger& logger, const std::string& method,
                             const std::string& rejection);

} // namespace quenfold::desktop
