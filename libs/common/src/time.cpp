/*
 * Converts between system clock times, Unix seconds or milliseconds, and RFC 3339 text, and
 * derives calendar-day keys. UTC output passes through format_utc, which clamps to four-digit
 * years. Parsing goes through parse_rfc3339_millis, which checks the fixed layout, then the
 * fraction and the zone, and returns nothing on a mismatch. Reductions to coarser units round
 * down, so times before 1970 land in the second and day that contain them.
 */
#include <quenfold/common/time.hpp>

#include <charconv>
#include <cstdio>
#include <ctime>

namespace quenfold::common {

namespace {

// Days since 1970-01-01 for a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last. For 1970-01-01, y is 1969, era
    // 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // For months after February the -3 wraps as unsigned and the sum wraps back, so March counts
    // as month 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// RFC 3339 writes four-digit years: 0000-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
constexpr std::int64_t k_first_second = -62167219200;
constexpr std::int64_t k_last_second = 253402300799;

// Expects millis in 0 to 999; it is printed only when with_millis is set.
std::string format_utc(std::int64_t seconds, int millis, bool with_millis) {
    // Times outside the four-digit years are written as the nearest end, which also keeps
    // the calendar arithmetic below far from overflow.
    if (seconds < k_first_second) {
        seconds = k_first_second;
        millis = 0;
    } else if (seconds > k_last_second) {
        seconds = k_last_second;
        millis = 999;
    }
    const std::chrono::sys_seconds tp{std::chrono::seconds{seconds}};
    // Rounds down so the time of day is never negative: second -1 falls on 1969-12-31 at 23:59:59.
    const auto day = std::chrono::floor<std::chrono::days>(tp);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{tp - day};
    char buffer[64];
    if (with_millis) {
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(ymd.year()),
                      unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                      int(hms.minutes().count()), int(hms.seconds().count()), millis);
    } else {
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()),
                      unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                      int(hms.minutes().count()), int(hms.seconds().count()));
    }
    return buffer;
}

// Reads exactly `count` decimal digits at pos and fails if the text is too short, so callers need
// no length check of their own. On failure `out` may hold a partial number.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
    if (pos + count > text.size()) {
        return false;
    }
    out = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// Rounds toward negative infinity, where plain division rounds toward zero: -1500 by 1000 gives
// -2, not -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

} // namespace

std::int64_t to_unix_seconds(std::chrono::system_clock::time_point time) {
    return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

std::int64_t to_unix_millis(std::chrono::system_clock::time_point time) {
    return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::int64_t unix_seconds(const Clock& clock) {
    return to_unix_seconds(clock.wall_now());
}
std::int64_t unix_millis(const Clock& clock) {
    return to_unix_millis(clock.wall_now());
}

std::string format_rfc3339_seconds(std::int64_t unix_seconds) {
    return format_utc(unix_seconds, 0, false);
}

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
    return format_utc(to_unix_seconds(time), 0, false);
}

std::string format_rfc3339_from_millis(std::int64_t unix_millis) {
    const std::int64_t seconds = floor_div(unix_millis, 1000); // cannot overflow, unlike a negation
    // Not unix_millis - seconds * 1000: at the lowest values that product leaves the range.
    const auto rest = static_cast<int>(unix_millis % 1000);
    // A negative remainder is lifted to match the rounded-down second: -1 ms gives second -1 and
    // 999, printed as 1969-12-31T23:59:59.999Z.
    return format_utc(seconds, rest < 0 ? rest + 1000 : rest, true);
}

std::string format_rfc3339_millis(std::chrono::system_clock::time_point time) {
    return format_rfc3339_from_millis(to_unix_millis(time));
}

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The shortest valid text has 20 bytes, 19 for date and time plus "Z". Testing that early
    // keeps the fixed indexes that follow in range.
    if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
        (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(text, 11, 2, hour) ||
        text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
        !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    const std::chrono::year_month_day ymd{std::chrono::year{year},
                                          std::chrono::month{unsigned(month)},
                                          std::chrono::day{unsigned(day)}};
    // Leap second 60 is accepted and folded into the next second, as chrono parsers do.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    std::int64_t millis = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        int scale = 100;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // The scale runs 100, 10, 1 and then 0, so ".5" gives 500 and digits past the third
            // are read but ignored: ".1239" gives 123.
            millis += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) {
            return std::nullopt;
        }
    }
    // A zone is required; a time without one is refused rather than taken as UTC.
    if (pos >= text.size()) {
        return std::nullopt;
    }
    std::int64_t offset = 0;
    if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        int oh = 0, om = 0;
        if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        // An offset ahead of UTC is positive and is subtracted below, so 12:00:00+02:00 becomes
        // 10:00:00 UTC.
        offset = (oh * 3600 + om * 60) * (text[pos] == '+' ? 1 : -1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) {
        return std::nullopt;
    }
    const std::int64_t seconds = days_from_civil(year, unsigned(month), unsigned(day)) * 86400 +
                                 hour * 3600 + minute * 60 + second - offset;
    return seconds * 1000 + millis;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
    auto millis = parse_rfc3339_millis(text);
    if (!millis) {
        return std::nullopt;
    }
    // Rounds down: half a second before 1970 is -500 ms and gives -1, the second it lies in.
    return floor_div(*millis, 1000);
}

std::string utc_day_key(std::int64_t unix_seconds) {
    // The first ten characters are the YYYY-MM-DD part, which the clamped four-digit year keeps at
    // a fixed width.
    return format_utc(unix_seconds, 0, false).substr(0, 10);
}

// Uses the process's local time zone, so near midnight the key can differ from utc_day_key for the
// same instant.
std::string local_day_key(std::int64_t unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    return buffer;
}

} // namespace quenfold::common
