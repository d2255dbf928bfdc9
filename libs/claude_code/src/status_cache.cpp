/*
 * Decides where the quota cache lives, how it is read and written as JSON, and how a new one is
 * made from a status line document. Making one works in memory: the caller reads the previous
 * cache, passes it in and writes the result. The rate limits and the version are taken afresh from
 * each document, while the first capture time, the capture count and the sign of API activity
 * carry over.
 */
#include "quenfold/claude_code/status_cache.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <quenfold/common/json.hpp>
#include <quenfold/common/record.hpp>
#include <quenfold/common/utf8.hpp>

#include "support.hpp"

namespace quenfold::claude_code {

namespace fs = std::filesystem;

// The file is read and written through these: every member is written, an absent window or
// version as null.
inline auto record_schema(std::type_identity<ClaudeRateLimitWindow>) {
    using R = ClaudeRateLimitWindow;
    return common::record_schema<R>("ClaudeRateLimitWindow",
                                    common::field("used_percentage", &R::used_percentage),
                                    common::field("resets_at", &R::resets_at));
}

inline auto record_schema(std::type_identity<ClaudeRateLimits>) {
    using R = ClaudeRateLimits;
    return common::record_schema<R>("ClaudeRateLimits",
                                    common::field_or_default("five_hour", &R::five_hour),
                                    common::field_or_default("seven_day", &R::seven_day));
}

inline auto record_schema(std::type_identity<ClaudeStatusCache>) {
    using R = ClaudeStatusCache;
    return common::record_schema<R>(
        "ClaudeStatusCache", common::field("schemaVersion", &R::schema_version),
        common::field("capturedAt", &R::captured_at),
        common::field_or_default("firstCapturedAt", &R::first_captured_at),
        common::field_or_default("captureCount", &R::capture_count),
        common::field_or_default("sawApiResponse", &R::saw_api_response),
        common::field_or_default("claudeVersion", &R::claude_version),
        common::field_or_default("rateLimits", &R::rate_limits));
}

namespace {

// Accepts numbers that were parsed as unsigned integers; -5, 12.0 and "12" do not count.
bool positive_integer(const Json* value) {
    return value != nullptr && value->is_number_unsigned() && value->get<std::uint64_t>() != 0;
}

// One sign is enough. The status code uses the result to tell a plan that sends no quotas from a
// session that has not yet had an answer.
bool saw_api_activity(const Json& document, const ClaudeRateLimits& limits) {
    const Json* usage = common::find_pointer(document, "/context_window/current_usage");
    if (usage != nullptr && !usage->is_null()) {
        return true;
    }
    if (positive_integer(common::find_pointer(document, "/cost/total_api_duration_ms"))) {
        return true;
    }
    const Json* cost = common::find_pointer(document, "/cost/total_cost_usd");
    if (cost != nullptr && cost->is_number() && cost->get<double>() > 0) {
        return true;
    }
    return limits.any();
}

} // namespace

// Shared by the hook and the status code, so that the writer and the readers agree on one file.
fs::path status_cache_path_in(const ClaudeContext& ctx, const fs::path& config_dir) {
    // A relative override would resolve against each project's directory in
    // the hook but elsewhere in the app, splitting the cache; it is ignored.
    if (auto value = ctx.env.get_non_empty("QUENFOLD_CLAUDE_STATUS_CACHE")) {
        if ((*value)[0] == '/') {
            return fs::path(*value);
        }
    }
    return config_dir / k_status_cache_file;
}

// The configuration directory is needed first: without it there is no path, even when the override
// is set.
std::optional<fs::path> claude_status_cache_path(const ClaudeContext& ctx) {
    auto dir = claude_config_path(ctx);
    if (!dir) {
        return std::nullopt;
    }
    return status_cache_path_in(ctx, *dir);
}

Result<ClaudeStatusCache> read_claude_status_cache(const fs::path& path) {
    return read_schema_one_record<ClaudeStatusCache>(
        path, k_status_cache_limit,
        "Invalid Claude quota cache: ", "Unsupported Claude quota cache schema ");
}

// A window is taken whole or not at all, since a percentage without a reset time is of no use to
// the readers. The reset time must be an unsigned integer, so -1 or 1.5 drops the window.
std::optional<ClaudeRateLimitWindow> read_claude_rate_limit_window(const Json& document,
                                                                   const char* name) {
    const Json* window = common::find_pointer(document, std::string("/rate_limits/") + name);
    if (window == nullptr || !window->is_object()) {
        return std::nullopt;
    }
    auto used = window->find("used_percentage");
    if (used == window->end() || !used->is_number()) {
        return std::nullopt;
    }
    auto resets = window->find("resets_at");
    if (resets == window->end() || !resets->is_number_unsigned()) {
        return std::nullopt;
    }
    double percentage = used->get<double>();
    // Has to come before the clamp, which would pass NaN through and turn infinity into 100.
    if (!std::isfinite(percentage)) {
        return std::nullopt;
    }
    return ClaudeRateLimitWindow{std::clamp(percentage, 0.0, 100.0), resets->get<std::uint64_t>()};
}

// Starts from an empty cache, so a window that the document lacks disappears instead of living on
// with old numbers.
ClaudeStatusCache build_claude_status_cache(const Json& document, std::uint64_t now,
                                            const std::optional<ClaudeStatusCache>& previous) {
    ClaudeStatusCache cache;
    cache.schema_version = 1;
    cache.captured_at = now;
    cache.rate_limits.five_hour = read_claude_rate_limit_window(document, "five_hour");
    cache.rate_limits.seven_day = read_claude_rate_limit_window(document, "seven_day");
    if (previous) {
        // A first capture time of 0 means that none was recorded; the previous capture is then the
        // earliest one known.
        cache.first_captured_at =
            previous->first_captured_at != 0 ? previous->first_captured_at : previous->captured_at;
        // An existing cache proves at least one capture, so a stored 0 counts as 1 and the new
        // count is 2. At the maximum the count stays put instead of wrapping to 0.
        std::uint64_t count = std::max<std::uint64_t>(previous->capture_count, 1);
        cache.capture_count =
            count == std::numeric_limits<std::uint64_t>::max() ? count : count + 1;
    } else {
        cache.first_captured_at = now;
        cache.capture_count = 1;
    }
    // Once true, it stays true for as long as the previous cache is passed in, even if later
    // documents show no activity.
    cache.saw_api_response =
        (previous && previous->saw_api_response) || saw_api_activity(document, cache.rate_limits);
    if (document.is_object()) {
        auto version = document.find("version");
        if (version != document.end() && version->is_string()) {
            auto trimmed = common::trim_white_space(version->get_ref<const std::string&>());
            // A blank version is treated as absent, so readers need not check for empty text.
            if (!trimmed.empty()) {
                cache.claude_version = std::string(trimmed);
            }
        }
    }
    return cache;
}

Json write_claude_version(const std::optional<std::string>& version) {
    return common::write_value(version);
}

Json write_claude_rate_limit_window(const std::optional<ClaudeRateLimitWindow>& window) {
    return common::write_value(window);
}

Json write_claude_rate_limits(const ClaudeRateLimits& limits) {
    return common::write_record(limits);
}

Json write_claude_status_cache(const ClaudeStatusCache& cache) {
    return common::write_record(cache);
}

} // namespace quenfold::claude_code
