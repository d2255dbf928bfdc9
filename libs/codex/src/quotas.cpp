/*
 * Turns loosely typed rate-limit and credit JSON into checked engine values. The functions keep no
 * state, and those that depend on time take it as now. choose_codex_rate_limits picks the record
 * for Codex out of the possible reply shapes, and such a record has the primary and secondary
 * windows that convert_rate_limit_window reads. Unusable input is not reported as an error: it is
 * skipped, or gives an empty list or nullopt.
 */
#include <quenfold/codex/quotas.hpp>

#include "whole_number.hpp"

#include <quenfold/common/ascii.hpp>
#include <quenfold/common/json.hpp>
#include <quenfold/common/utf8.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace quenfold::codex {

namespace {

// Empty text is false, which is what rejects "1e" and "1e+" in is_float_text.
bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The float grammar of a plain decimal text: sign, digits, optional fraction and exponent,
// or inf / infinity / nan. No blanks, no hex.
bool is_float_text(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        text.remove_prefix(1);
    }
    std::string lowered = common::ascii_lower(text);
    if (lowered == "inf" || lowered == "infinity" || lowered == "nan") {
        return true;
    }
    auto exponent = lowered.find('e');
    // Without an "e", find gives npos and substr returns the whole text as the mantissa.
    std::string_view mantissa = std::string_view(lowered).substr(0, exponent);
    if (exponent != std::string::npos) {
        std::string_view exp = std::string_view(lowered).substr(exponent + 1);
        if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
            exp.remove_prefix(1);
        }
        if (!all_digits(exp)) {
            return false;
        }
    }
    auto dot = mantissa.find('.');
    if (dot == std::string_view::npos) {
        return all_digits(mantissa);
    }
    std::string_view whole = mantissa.substr(0, dot);
    std::string_view fraction = mantissa.substr(dot + 1);
    // ".5" and "5." are accepted, but a lone "." has no digit on either side.
    if (whole.empty() && fraction.empty()) {
        return false;
    }
    return (whole.empty() || all_digits(whole)) && (fraction.empty() || all_digits(fraction));
}

} // namespace

// A missing name becomes the source "unavailable"; an unknown name is kept as it is, so it is not
// lost.
engine::DataSource map_data_source(const std::optional<std::string>& name) {
    if (!name) {
        return engine::DataSource::other_source("unavailable");
    }
    if (*name == "app_server") {
        return engine::DataSource::app_server();
    }
    if (*name == "local_auth") {
        return engine::DataSource::local_auth();
    }
    if (*name == "local_sessions") {
        return engine::DataSource::local_sessions();
    }
    return engine::DataSource::other_source(*name);
}

// Returns at most two windows, primary before secondary. live separates a current answer from
// stored numbers, which are held to stricter checks because they may be out of date.
std::vector<engine::QuotaWindow> convert_rate_limit_window(const Json& rate_limits, bool live,
                                                           std::uint64_t now) {
    std::vector<engine::QuotaWindow> windows;
    if (!rate_limits.is_object()) {
        return windows;
    }
    for (const char* role : {"primary", "secondary"}) {
        const Json* window = common::get_member(rate_limits, role);
        if (window == nullptr || !window->is_object() || window->empty()) {
            continue;
        }
        const Json* used_value = common::get_member(*window, "usedPercent");
        if (used_value == nullptr || !used_value->is_number()) {
            continue;
        }
        const double used = used_value->get<double>();
        // A stored window at 100 percent is dropped, while a live one is kept and shows 0
        // remaining.
        if (!live && used >= 100.0) {
            continue;
        }
        auto title = common::get_string(*window, "displayTitle");
        std::optional<std::uint64_t> resets_at;
        if (auto reset = common::get_u64(*window, "resetsAt")) {
            // A stale reset time from the session history means the window is over.
            if (!live && *reset <= now) {
                continue;
            }
            resets_at = reset;
        }
        auto duration = common::get_u64(*window, "windowDurationMins");
        // A bare percentage says nothing about which period it covers, so a window needs a title,
        // a reset time or a duration.
        if (!title && !resets_at && !duration) {
            continue;
        }
        engine::QuotaWindow out;
        out.id = role;
        out.role = role;
        out.display_title = std::move(title);
        out.used_percent = used;
        // Clamped to 0 through 100: used 130 gives 0 and used -5 gives 100. used_percent itself
        // keeps the raw figure.
        out.remaining_percent = std::min(100.0, std::max(0.0, 100.0 - used));
        out.resets_at = resets_at;
        out.duration_minutes = duration;
        windows.push_back(std::move(out));
    }
    return windows;
}

// Gives one credit per entry in the same order. An entry that is not an object yields a blank
// credit, so the count still matches the input.
std::vector<engine::ResetCredit> convert_reset_credits(const Json& entries) {
    std::vector<engine::ResetCredit> credits;
    if (!entries.is_array()) {
        return credits;
    }
    for (const Json& entry : entries) {
        engine::ResetCredit credit;
        if (entry.is_object()) {
            credit.title = common::get_string(entry, "title");
            credit.description = common::get_string(entry, "description");
            credit.reset_type = common::get_string(entry, "resetType");
            credit.status = common::get_string(entry, "status");
            // An explicit null means the credit never expires. A missing expiresAt sets neither
            // field, which leaves the expiry unknown.
            if (const Json* expires = common::get_member(entry, "expiresAt")) {
                credit.expires_at = detail::as_u64(*expires);
                credit.never_expires = expires->is_null();
            }
        }
        credits.push_back(std::move(credit));
    }
    return credits;
}

// Needs a status that does not rule the credit out and an expiry that is null or in the future.
// Filtering works on the raw JSON, so the kept entries can still be converted afterwards.
bool is_usable_reset_credit(const Json& entry, std::uint64_t now) {
    if (!entry.is_object() || entry.empty()) {
        return false;
    }
    if (const Json* status = common::get_member(entry, "status");
        status != nullptr && !status->is_null()) {
        if (!status->is_string()) {
            return false;
        }
        auto trimmed = common::trim_white_space(status->get_ref<const std::string&>());
        // Missing, null and blank statuses count as available, as does "Available" in any letter
        // case; any other text rules the credit out.
        if (!trimmed.empty() && !common::ascii_iequals(trimmed, "available")) {
            return false;
        }
    }
    const Json* expires = common::get_member(entry, "expiresAt");
    // Unlike null, a missing expiry proves nothing, so the credit is not offered.
    if (expires == nullptr) {
        return false;
    }
    if (expires->is_null()) {
        return true; // never expires
    }
    auto at = detail::as_u64(*expires);
    // A credit that expires exactly at now is no longer usable, nor is one whose expiry as_u64
    // cannot read.
    return at && *at > now;
}

std::vector<Json> filter_usable_reset_credits(const Json& entries, std::uint64_t now) {
    std::vector<Json> usable;
    if (!entries.is_array()) {
        return usable;
    }
    for (const Json& entry : entries) {
        if (is_usable_reset_credit(entry, now)) {
            usable.push_back(entry);
        }
    }
    return usable;
}

// Accepts a bare record, one wrapped in rateLimits, or a map by limit id. The first match wins,
// and the result is a copy.
Json choose_codex_rate_limits(const Json& rl) {
    const Json* inner_ptr = &rl;
    if (const Json* nested = common::get_member(rl, "rateLimits")) {
        inner_ptr = nested;
    }
    const Json& inner = *inner_ptr;
    auto names_codex = [](const Json& record) {
        if (!record.is_object() || record.empty()) {
            return false;
        }
        auto id = common::get_string(record, "limitId");
        return id && common::ascii_iequals(*id, "codex");
    };
    if (inner.is_object() && !inner.empty()) {
        if (names_codex(inner)) {
            return inner;
        }
        // A record without a limitId is taken as Codex if it has a window. One that names another
        // limit is passed over in favour of the map.
        if (!common::get_string(inner, "limitId") &&
            (inner.contains("primary") || inner.contains("secondary"))) {
            return inner;
        }
    }
    const Json* by_id = nullptr;
    // A map beside rateLimits takes precedence over one inside it. In a bare reply, rl and inner
    // are the same value.
    if (rl.is_object() && !rl.empty() && rl.contains("rateLimitsByLimitId")) {
        by_id = common::get_member(rl, "rateLimitsByLimitId");
    } else {
        by_id = common::get_member(inner, "rateLimitsByLimitId");
    }
    if (by_id == nullptr || !by_id->is_object() || by_id->empty()) {
        return inner;
    }
    // The exact key "codex" wins without a look at its limitId. Failing that, the records are
    // searched, so one under another key with limitId "Codex" is found.
    if (const Json* codex = common::get_member(*by_id, "codex")) {
        return *codex;
    }
    for (const auto& [key, record] : by_id->items()) {
        if (names_codex(record)) {
            return record;
        }
    }
    // With no match, the caller gets the original record, even if it names another limit.
    return inner;
}

// Reads a balance given as a number or as decimal text. "12.50" gives 12.5, while " 5", "5 USD"
// and "" give nullopt.
std::optional<double> parse_credit_balance(const Json& value) {
    if (value.is_number()) {
        return value.get<double>();
    }
    if (!value.is_string()) {
        return std::nullopt;
    }
    const auto& text = value.get_ref<const std::string&>();
    if (!is_float_text(text)) {
        return std::nullopt;
    }
    std::string_view view(text);
    bool negative = false;
    // from_chars does not accept a leading "+", so the sign is taken off here and applied at the
    // end. is_float_text has already refused empty text and a lone sign, so front() is valid here
    // and on lowered below.
    if (view.front() == '+' || view.front() == '-') {
        negative = view.front() == '-';
        view.remove_prefix(1);
    }
    std::string lowered = common::ascii_lower(view);
    double result = 0;
    if (lowered == "inf" || lowered == "infinity") {
        result = std::numeric_limits<double>::infinity();
    } else if (lowered == "nan") {
        result = std::numeric_limits<double>::quiet_NaN();
    } else {
        // from_chars needs a digit before a leading "." and rounds correctly, locale-free.
        std::string digits = lowered.front() == '.' ? "0" + lowered : lowered;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
        // from_chars leaves result unchanged when the value is out of range, so it must be set
        // here: "1e400" gives infinity and "1e-400" gives 0.
        if (ec == std::errc::result_out_of_range) {
            // Overflow reads as infinity and underflow as zero, as a float parser gives them.
            bool big = digits.find("e-") == std::string::npos;
            result = big ? std::numeric_limits<double>::infinity() : 0.0;
        } else if (ec != std::errc() || end != digits.data() + digits.size()) {
            return std::nullopt;
        }
    }
    return negative ? -result : result;
}

} // namespace quenfold::codex
