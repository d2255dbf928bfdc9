#pragma once

#include <quenfold/common/clock.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenfold::common {

// "2026-12-17T18:51:29Z" (UTC, whole seconds, truncated toward the past). Times before year 0
// or after year 9999 give "0000-01-01T00:00:00Z" / "9999-12-31T23:59:59Z" (".000" / ".999"
// with milliseconds), the ends RFC 3339 can write.
std::string format_rfc3339(std::chrono::system_clock::time_point time);
std::string format_rfc3339_seconds(std::int64_t unix_seconds);
// "2026-12-17T18:51:29.123Z" (UTC, always three fraction digits).
std::string format_rfc3339_millis(std::chrono::system_clock::time_point time);
std::string format_rfc3339_from_millis(std::int64_t unix_millis);

// Parses RFC 3339 ("2026-12-17T18:51:29Z", "...29.5+08:00", lower-case t/z and a
// space separator accepted). nullopt on any malformed or out-of-range text.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);        // Unix seconds, floored
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text); // Unix ms, floored

// "YYYY-MM-DD" of a Unix time in UTC (held within 0000-01-01..9999-12-31, as above) / in the
// process's local time zone.
std::string utc_day_key(std::int64_t unix_seconds);
std::string local_day_key(std::int64_t unix_seconds);

// Whole Unix seconds / milliseconds of the clock's wall time (floored).
std::int64_t unix_seconds(const Clock& clock);
std::int64_t unix_millis(const Clock& clock);
std::int64_t to_unix_seconds(std::chrono::system_clock::time_point time);
std::int64_t to_unix_millis(std::chrono::system_clock::time_point time);

} // namespace quenfold::common
