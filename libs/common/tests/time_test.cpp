#include <quenfold/common/time.hpp>
#include <quenfold/testing/fake_clock.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace qc = quenfold::common;

namespace {

TEST(Time, FormatsUtcWithAndWithoutMillis) {
    EXPECT_EQ(qc::format_rfc3339_seconds(1797533489), "2026-12-17T18:51:29Z");
    EXPECT_EQ(qc::format_rfc3339_from_millis(1797533489123), "2026-12-17T18:51:29.123Z");
    EXPECT_EQ(qc::format_rfc3339_from_millis(-1), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(qc::format_rfc3339_seconds(0), "1970-01-01T00:00:00Z");
    quenfold::testing::FakeClock clock;
    clock.set_unix_seconds(1797533489);
    clock.advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(qc::format_rfc3339(clock.wall_now()), "2026-12-17T18:51:30Z");
    EXPECT_EQ(qc::format_rfc3339_millis(clock.wall_now()), "2026-12-17T18:51:30.500Z");
    EXPECT_EQ(qc::unix_seconds(clock), 1797533490);
    EXPECT_EQ(qc::unix_millis(clock), 1797533490500);
}

TEST(Time, TimesBeyondFourDigitYearsAreHeldAtTheEnds) {
    constexpr std::int64_t min = INT64_MIN;
    constexpr std::int64_t max = INT64_MAX;
    struct Case {
        std::int64_t value;
        const char* seconds;
        const char* millis;
        const char* day;
    };
    const Case cases[] = {
        {min, "0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000Z", "0000-01-01"},
        {max, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.999Z", "9999-12-31"},
        {-62167219201, "0000-01-01T00:00:00Z", "1968-01-12T11:19:40.799Z", "0000-01-01"},
        {-62167219200, "0000-01-01T00:00:00Z", "1968-01-12T11:19:40.800Z", "0000-01-01"},
        {253402300799, "9999-12-31T23:59:59Z", "1978-01-11T21:31:40.799Z", "9999-12-31"},
        {253402300800, "9999-12-31T23:59:59Z", "1978-01-11T21:31:40.800Z", "9999-12-31"},
        {253402300799999, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.999Z", "9999-12-31"},
        {253402300800000, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.999Z", "9999-12-31"},
        {-62167219200000, "0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000Z", "0000-01-01"},
        {-62167219200001, "0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000Z", "0000-01-01"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qc::format_rfc3339_seconds(c.value), c.seconds) << c.value;
        EXPECT_EQ(qc::format_rfc3339_from_millis(c.value), c.millis) << c.value;
        EXPECT_EQ(qc::utc_day_key(c.value), c.day) << c.value;
    }
    EXPECT_EQ(qc::parse_rfc3339_millis("9999-12-31T23:59:59.999Z"), 253402300799999);
    EXPECT_EQ(qc::parse_rfc3339_millis("0000-01-01T00:00:00Z"), -62167219200000);
}

TEST(Time, ParsesRfc3339WithOffsets) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> millis;
    };
    const Case cases[] = {
        {"2026-12-17T18:51:29Z", 1797533489000},
        {"2026-12-17T18:51:29.123Z", 1797533489123},
        {"2026-12-17t18:51:29.1234567z", 1797533489123},
        {"2026-12-18T02:51:29+08:00", 1797533489000},
        {"2026-12-17T13:51:29.5-05:00", 1797533489500},
        {"1969-12-31T23:59:59.5Z", -500},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2026-12-17T18:51:29", std::nullopt},
        {"2026-12-17T24:00:00Z", std::nullopt},
        {"2026-12-17T18:51:29.Z", std::nullopt},
        {"2026-12-17T18:51:29+0800", std::nullopt},
        {"2026-12-17T18:51:29Zjunk", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qc::parse_rfc3339_millis(c.text), c.millis) << c.text;
    }
    EXPECT_EQ(qc::parse_rfc3339("1969-12-31T23:59:59.5Z"), -1);
}

TEST(Time, DayKeys) {
    EXPECT_EQ(qc::utc_day_key(1797533489), "2026-12-17");
    EXPECT_EQ(qc::utc_day_key(-1), "1969-12-31");
    const char* old_tz = std::getenv("TZ");
    const std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    EXPECT_EQ(qc::local_day_key(1797533489), "2026-12-18");
    if (old_tz) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

} // namespace
