#pragma once
// Whole-number forms of Codex JSON numbers: halves away from zero, clamped to int64.

#include <quenfold/common/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace quenfold::codex::detail {

inline std::int64_t round_to_i64(double value) {
    double rounded = std::round(value); // std::round rounds halves away from zero
    if (std::isnan(rounded)) {
        return 0;
    }
    // 2^63 is exactly representable; anything at or above it saturates.
    if (rounded >= 9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (rounded <= -9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(rounded);
}

// Integers inside the int64 range are kept exactly; other numbers go through a double.
inline std::int64_t whole_number(const common::Json& number) {
    if (number.is_number_integer() && !number.is_number_unsigned()) {
        return number.get<std::int64_t>();
    }
    if (number.is_number_unsigned()) {
        auto value = number.get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(value);
        }
        return std::numeric_limits<std::int64_t>::max();
    }
    return round_to_i64(number.get<double>());
}

// A JSON integer from 0 to 2^64 - 1 (no fraction, no exponent form).
inline std::optional<std::uint64_t> as_u64(const common::Json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

} // namespace quenfold::codex::detail
