#pragma once
// Conversions from Codex rate-limit JSON (app-server or session history) to snapshot records.
// Pure functions; the caller passes the current time.

#include <quenfold/common/json.hpp>
#include <quenfold/engine/snapshot.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenfold::codex {

using common::Json;

// "app_server", "local_auth", "local_sessions" map to their fixed sources; no name gives
// other "unavailable"; any other text gives other with that text.
engine::DataSource map_data_source(const std::optional<std::string>& name);

// At most a "primary" then a "secondary" window. Sources that are not live drop windows at
// 100 % or more and windows whose reset time is not in the future.
std::vector<engine::QuotaWindow> convert_rate_limit_window(const Json& rate_limits, bool live,
                                                           std::uint64_t now);

// One record per entry, in order; entries that are not objects give an empty record.
std::vector<engine::ResetCredit> convert_reset_credits(const Json& entries);

// A reset credit that is available (status absent, blank or "available") and not expired.
bool is_usable_reset_credit(const Json& entry, std::uint64_t now);
// Copies of the usable entries, in order; nothing when entries is not an array.
std::vector<Json> filter_usable_reset_credits(const Json& entries, std::uint64_t now);

// The record of the Codex limit inside a rate-limit result: its "rateLimits" record when that
// names "codex" (any letter case) or has windows, else the matching entry of
// "rateLimitsByLimitId", else the inner record. Returns a copy; null when rl is null.
Json choose_codex_rate_limits(const Json& rate_limits);

// A credit balance written as a number or as a text that parses in full as a float
// ("12.50", "-1e3", "inf", "NaN"); none otherwise.
std::optional<double> parse_credit_balance(const Json& value);

} // namespace quenfold::codex
