#pragma once
// Rate limits rebuilt from Codex's session-history files ("sessions" and "archived_sessions"
// under the Codex home), used when the app-server cannot tell us the live limits.

#include <quenfold/codex/app_server.hpp>
#include <quenfold/common/clock.hpp>
#include <quenfold/common/json.hpp>
#include <quenfold/common/result.hpp>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace quenfold::codex {

using common::Json;

// Copies source[first] (else source[second]) into target[second]; null or absent copies nothing.
// Does nothing when source is not an object.
void copy_field(const Json& source, Json& target, std::string_view first, std::string_view second);
// As copy_field, but only numbers are copied, written as whole numbers (half away from zero,
// clamped to the signed 64-bit range).
void copy_integer_field(const Json& source, Json& target, std::string_view first,
                        std::string_view second);

// The window in camel case with a whole-number "usedPercent"; none when the value is not a
// non-empty object or has no numeric used percentage.
std::optional<Json> normalize_rate_limit_window(const Json& value);

// Appends the "*.jsonl" files found below directory, descending depth - 1 levels.
// Unreadable directories and entries are skipped.
void collect_codex_session_files(const std::filesystem::path& directory, int depth,
                                 std::vector<std::filesystem::path>& out);

// Scans the newest 64 session files (the last 4 MiB of each) of codex_home and returns
// {"rateLimits", "rateLimitsByLimitId", "source": "local_sessions"}, or none when no record
// was found. Never fails: anything unreadable is skipped.
std::optional<Json> read_session_rate_limits(const std::filesystem::path& codex_home);

// One remembered scan per Codex home, reused for 300 s. The lock is held only around the
// lookup and the store, never during a scan. Safe to call from any thread.
class SessionRateLimitCache {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Fails with NoCachedRateLimits when there is no home or the scan found nothing.
    // The entry's time is read from clock after the scan finished.
    [[nodiscard]] common::Result<Json, CodexClientError>
    read(const std::optional<std::filesystem::path>& codex_home, const common::Clock& clock);

  private:
    struct Entry {
        std::filesystem::path home;
        TimePoint stored_at;
        std::optional<Json> result;
    };
    std::mutex m_mutex;
    std::optional<Entry> m_entry;
};

// The process-wide cache for the current Codex home (codex_home_dir()) and the real
// monotonic clock. Errors as SessionRateLimitCache::read.
[[nodiscard]] common::Result<Json, CodexClientError> read_cached_session_rate_limits();

} // namespace quenfold::codex
