/*
 * Turns provider usage JSON into batches of gauge metrics with resource attributes, working only
 * on its arguments. Input comes in two shapes: a list of per-provider snapshots, each giving one
 * batch, or a single Codex payload, giving one batch. The last function applies the stored
 * provider selection, then picks the builder for the shape it finds. Both builders fill the
 * resource attributes first, then gate quota, credit and token data on source and age, and pass
 * raw JSON pointers to shared helpers that append gauges. The readers at the top turn bad or
 * missing members into empty values, so such a member usually costs one gauge or attribute and not
 * the whole batch.
 */
#include <quenfold/integration/metrics.hpp>

#include <quenfold/codex/profile_usage.hpp>
#include <quenfold/common/ascii.hpp>
#include <quenfold/common/json.hpp>
#include <quenfold/common/utf8.hpp>
#include <quenfold/engine/ids.hpp>

#include "text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

namespace quenfold::integration {

namespace {

using nlohmann::json;

// Greatest age, in seconds, at which a reading still counts as live. The limit is inclusive: with
// a stamp of 1000, a clock of 1090 passes and 1091 does not.
constexpr std::uint64_t k_fresh_seconds = 90;
// Greatest age of a Codex plan observation that may still be reported. Between 91 and 900 seconds
// the plan is kept but labelled cached; beyond that it is dropped.
constexpr std::uint64_t k_plan_cache_seconds = 900;

// ---- reading rules: a missing member or one of another type counts as absent ----

const json* at(const json& root, std::string_view pointer) {
    return common::find_pointer(root, pointer);
}

// Returns a pointer into the JSON tree, not a copy, so the result lives only as long as the
// document it was read from.
const std::string* read_text(const json* value) {
    return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// A source is written either as a plain string or as an object holding the text under "other".
// Both give the same string, so callers compare one value, such as "app_server", without caring
// about the form.
std::optional<std::string> read_source(const json* value) {
    if (const std::string* text = read_text(value)) {
        return *text;
    }
    if (value != nullptr && value->is_object()) {
        if (const std::string* other = read_text(common::get_member(*value, "other"))) {
            return *other;
        }
    }
    return std::nullopt;
}

// Accepts integers only, so 12.0 is absent just like "12".
std::optional<std::int64_t> read_timestamp(const json* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    // The unsigned case has to come first, because is_number_integer is also true for unsigned
    // values. Without the range check, a number above the signed maximum would turn negative in
    // the cast.
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(n);
    }
    if (value->is_number_integer()) {
        return value->get<std::int64_t>();
    }
    return std::nullopt;
}

// Like read_timestamp, but true and false read as 1 and 0. This lets flags such as credit
// availability travel through the same integer gauges as counts.
std::optional<std::int64_t> read_integer(const json* value) {
    if (value != nullptr && value->is_boolean()) {
        return value->get<bool>() ? 1 : 0;
    }
    return read_timestamp(value);
}

// Negative integers are absent and not wrapped, so a stamp of -1 can't become a huge value that
// would look like the future.
std::optional<std::uint64_t> read_unsigned(const json* value) {
    if (value == nullptr || !value->is_number_integer()) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        return value->get<std::uint64_t>();
    }
    const auto n = value->get<std::int64_t>();
    if (n < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(n);
}

// Takes integers and fractions alike, but not booleans, which JSON keeps as a type of their own.
std::optional<double> read_number(const json* value) {
    if (value == nullptr || !value->is_number()) {
        return std::nullopt;
    }
    return value->get<double>();
}

// A stamp ahead of the clock has age 0 rather than an unsigned wrap-around, so a slightly fast
// clock at the source still counts as fresh.
std::uint64_t age(std::uint64_t stamp, std::uint64_t now) {
    return now > stamp ? now - stamp : 0;
}

// A missing or unreadable stamp is never fresh.
bool fresh_stamp(const json* value, std::uint64_t now, std::uint64_t limit) {
    const auto stamp = read_unsigned(value);
    return stamp && age(*stamp, now) <= limit;
}

// Treats an explicit JSON null like a missing member; a plain pointer test would let the null
// through.
bool is_present(const json* value) {
    return value != nullptr && !value->is_null();
}

// ---- the catalogue ----

struct Catalogue {
    // Full metric name, sent as it stands. The views point at string literals, so entries can be
    // constants; gauge copies them into owned strings.
    std::string_view name;
    std::string_view unit;
    std::string_view description;
    std::string_view payload_description; // empty: same as the snapshot form
};

constexpr Catalogue k_up{"quenfold.collector.up", "1",
                         "Whether Quenfold basic collection is running.", ""};
constexpr Catalogue k_account_info{"quenfold.account.info", "1",
                                   "Provider account information; details are resource attributes.",
                                   "Codex account information; details are resource attributes."};
constexpr Catalogue k_credits_balance{"quenfold.credits.balance", "1",
                                      "Available provider credit balance.",
                                      "Available Codex credit balance."};
constexpr Catalogue k_credits_available{"quenfold.credits.available", "1",
                                        "Whether provider credits are available.",
                                        "Whether Codex credits are available."};
constexpr Catalogue k_credits_unlimited{"quenfold.credits.unlimited", "1",
                                        "Whether provider credits are unlimited.",
                                        "Whether Codex credits are unlimited."};
constexpr Catalogue k_credits_resets{"quenfold.credits.reset_available", "{reset}",
                                     "Number of available credit resets.", ""};
constexpr Catalogue k_token_fetch_ok{"quenfold.collector.token_usage_available", "1",
                                     "Whether the latest account token fetch succeeded.", ""};
constexpr Catalogue k_token_fetch_time{"quenfold.collector.token_usage_last_success_time", "s",
                                       "Unix time of the last successful account token fetch.", ""};
constexpr Catalogue k_tokens_daily{"quenfold.tokens.daily", "{token}",
                                   "Tokens attributed to the provider usage date.", ""};
constexpr Catalogue k_tokens_local_total{
    "quenfold.tokens.local_total", "{token}",
    "Total tokens across daily usage buckets currently available to Quenfold.", ""};
constexpr Catalogue k_tokens_lifetime{"quenfold.tokens.lifetime", "{token}",
                                      "Lifetime or available-history tokens used.",
                                      "Lifetime tokens used."};
constexpr Catalogue k_tokens_daily_peak{"quenfold.tokens.daily_peak", "{token}",
                                        "Peak tokens used in one day.", ""};

// Tells the shared helpers which input shape they serve. It picks the description text and decides
// whether provenance attributes are read from the input (snapshot) or left to fixed values
// (payload).
enum class Form { snapshot, payload };

// Unlike Catalogue, this holds only the tail of a metric name, since the same four gauges are sent
// for each window role.
struct RateLimitGauge {
    std::string_view suffix;
    std::string_view unit;
    std::string_view description;
};
constexpr RateLimitGauge k_rate_used{"used", "%", "Rate-limit window usage."};
constexpr RateLimitGauge k_rate_remaining{"remaining", "%", "Rate-limit window remaining."};
constexpr RateLimitGauge k_rate_reset{"reset_time", "s", "Rate-limit reset time as Unix seconds."};
constexpr RateLimitGauge k_rate_window{"window", "min", "Rate-limit window duration."};

// Uses the payload wording only when the entry has one, so an empty payload_description falls back
// to the general text and never reaches the output.
GaugeMetric gauge(const Catalogue& entry, Form form, Attributes attributes,
                  std::variant<std::int64_t, double> value) {
    const std::string_view description = form == Form::payload && !entry.payload_description.empty()
                                             ? entry.payload_description
                                             : entry.description;
    return GaugeMetric{std::string(entry.name), std::string(description), std::string(entry.unit),
                       std::move(attributes), value};
}

// Puts the role in the middle of the name: role "primary" with suffix "used" gives
// "quenfold.rate_limit.primary.used".
GaugeMetric rate_gauge(const RateLimitGauge& entry, std::string_view role, Attributes attributes,
                       std::variant<std::int64_t, double> value) {
    return GaugeMetric{"quenfold.rate_limit." + std::string(role) + "." + std::string(entry.suffix),
                       std::string(entry.description), std::string(entry.unit),
                       std::move(attributes), value};
}

// Whole doubles go out as integers (saturating); fractions, NaN and infinities stay doubles.
std::variant<std::int64_t, double> whole_number(double value) {
    // Non-finite values must leave here, since casting them to an integer is undefined.
    if (!std::isfinite(value) || std::trunc(value) != value) {
        return value;
    }
    // This constant is 2^63, one more than the largest int64_t. It is written as a double because
    // the integer maximum has no exact double form and would round up to this same value.
    if (value >= 9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    // The comparison is strict because -2^63 itself fits in int64_t and can go through the cast
    // below.
    if (value < -9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
}

// Copies scope, source and quality from a provenance object, skipping whichever can't be read.
// When the provenance is missing or null nothing is added, not even the quality override.
void add_provenance_attributes(Attributes& out, const json* provenance,
                               std::optional<std::string_view> quality_override) {
    if (!is_present(provenance)) {
        return;
    }
    if (const std::string* scope = read_text(common::get_member(*provenance, "scope"))) {
        out.emplace_back("usage_scope", *scope);
    }
    if (auto source = read_source(common::get_member(*provenance, "source"))) {
        out.emplace_back("data_source", std::move(*source));
    }
    // An override wins over the quality in the input. The token total uses it, because a sum
    // computed here is "derived" whatever the quality of its parts.
    if (quality_override) {
        out.emplace_back("data_quality", std::string(*quality_override));
    } else if (const std::string* quality = read_text(common::get_member(*provenance, "quality"))) {
        out.emplace_back("data_quality", *quality);
    }
}

// Reports on the token fetch itself, so it is called even when the token data is rejected.
// Availability then goes out as 0, which lets a reader tell a failed fetch from a collector that
// sends nothing.
void add_token_usage_collector_gauges(std::vector<GaugeMetric>& gauges, bool available,
                                      std::optional<std::int64_t> last_success) {
    const Attributes attributes{
        {"record_type", "collector"}, {"data_source", "profile_api"}, {"usage_scope", "account"}};
    gauges.push_back(
        gauge(k_token_fetch_ok, Form::snapshot, attributes, std::int64_t{available ? 1 : 0}));
    // The last success is sent whenever it is known, also next to an availability of 0, and shows
    // how long the fetch has been failing.
    if (last_success) {
        gauges.push_back(gauge(k_token_fetch_time, Form::snapshot, attributes, *last_success));
    }
}

// The bucket with the greatest "startDate" (bytewise), the later element winning ties.
const json* latest_bucket(const json* buckets) {
    if (buckets == nullptr || !buckets->is_array()) {
        return nullptr;
    }
    const json* best = nullptr;
    for (const auto& bucket : *buckets) {
        // Elements that aren't objects or have no text date can't be ordered and are passed over.
        // Dates are compared untrimmed, so byte order matches calendar order for dates written
        // like 2024-01-31.
        const std::string* date =
            bucket.is_object() ? read_text(common::get_member(bucket, "startDate")) : nullptr;
        if (date == nullptr) {
            continue;
        }
        // The dereference is sound because best is only ever set to a bucket whose date was
        // already read as text.
        if (best == nullptr || *date >= *read_text(common::get_member(*best, "startDate"))) {
            best = &bucket;
        }
    }
    return best;
}

// Tokens per trimmed date, a later bucket of a date replacing an earlier one; none on overflow.
std::optional<std::int64_t> local_total(const json& buckets) {
    // Keyed by date so that a repeated day is counted once.
    std::map<std::string, std::int64_t> by_date;
    for (const auto& bucket : buckets) {
        if (!bucket.is_object()) {
            continue;
        }
        const std::string* date = read_text(common::get_member(bucket, "startDate"));
        if (date == nullptr) {
            continue;
        }
        const std::string_view trimmed = text::trim(*date);
        const auto tokens = read_integer(common::get_member(bucket, "tokens"));
        // A skipped bucket doesn't clear an earlier valid one of the same date, since the map is
        // touched only after this test.
        if (trimmed.empty() || !tokens || *tokens < 0) {
            continue;
        }
        // Assigns rather than adds: buckets of 10 and then 25 tokens for one date count as 25, not
        // 35.
        by_date[std::string(trimmed)] = *tokens;
    }
    // An array without usable buckets gives a total of 0, not an absent value, so the caller still
    // sends the gauge.
    std::int64_t total = 0;
    for (const auto& [date, tokens] : by_date) {
        // All counts are zero or more, so overflow can only happen upwards. Giving up drops the
        // gauge instead of sending a wrapped, negative total.
        if (__builtin_add_overflow(total, tokens, &total)) {
            return std::nullopt;
        }
    }
    return total;
}

// Adds the subscription attributes. For providers other than "codex" the normalized plan is taken
// as it is; for Codex it must also pass the identity, source, status and age checks, and two more
// attributes say how it was obtained.
void add_plan_attributes(Attributes& out, const json* account, std::string_view provider,
                         std::uint64_t now) {
    // An account that isn't an object is handled as no account, so the member lookups below all
    // come back empty.
    const json* acct = account != nullptr && account->is_object() ? account : nullptr;
    auto member = [&](std::string_view key) -> const json* {
        return acct != nullptr ? common::get_member(*acct, key) : nullptr;
    };
    std::optional<std::string> plan;
    if (const std::string* text = read_text(member("planType"))) {
        plan = codex::normalize_plan_type(*text);
    }
    if (provider == "codex") {
        auto non_blank = [&](std::string_view key) {
            const std::string* text = read_text(member(key));
            return text != nullptr && !text::trim(*text).empty();
        };
        const std::string* source = read_text(member("planSource"));
        const std::string* status = read_text(member("planStatus"));
        const auto observed = read_unsigned(member("planObservedAt"));
        // Every condition must hold, and the order matters: the pointers and the optional are
        // tested before they are dereferenced. The ids must hold more than white space.
        const bool verified = plan && non_blank("accountId") && non_blank("userId") &&
                              source != nullptr && *source == "usage_api" && status != nullptr &&
                              (*status == "cached" || *status == "current") && observed &&
                              age(*observed, now) <= k_plan_cache_seconds;
        if (verified) {
            // The stored status may have gone stale, so "current" is kept only while the
            // observation is young. Observed 60 seconds ago it stays "current", at 200 seconds it
            // becomes "cached", and at 901 the plan was already rejected above.
            const bool current = *status == "current" && age(*observed, now) <= k_fresh_seconds;
            out.emplace_back("subscription_plan_source", "usage_api");
            out.emplace_back("subscription_plan_status", current ? "current" : "cached");
        } else {
            // Clearing the plan makes the last line send "unknown", so an unverified plan name
            // never goes out beside an "unavailable" status.
            plan.reset();
            out.emplace_back("subscription_plan_source", "unavailable");
            out.emplace_back("subscription_plan_status", "unavailable");
        }
    }
    // Written in every case, so consumers can rely on the attribute being there.
    out.emplace_back("subscription.plan", plan.value_or("unknown"));
}

// Raises the first code point and leaves the remaining bytes alone, so "myTEAM" becomes "MyTEAM".
// Cutting by decoded length and not by one byte keeps a multi-byte first letter whole.
std::string upper_first(const std::string& word) {
    const auto first = common::decode_utf8(word, 0);
    icu::UnicodeString head = icu::UnicodeString::fromUTF8(
        icu::StringPiece(word.data(), static_cast<std::int32_t>(first.length)));
    // The root locale keeps the result the same on every host; under Turkish rules "i" would
    // become a dotted capital. The result may also be longer than the input, as with a sharp s.
    head.toUpper(icu::Locale::getRoot());
    std::string out;
    head.toUTF8String(out);
    return out + word.substr(first.length);
}

// ---- rate limits and credits ----

Attributes quota_attributes(std::string_view quota_window, const json* provenance, Form form) {
    Attributes attributes{{"record_type", "quota"}, {"quota_window", std::string(quota_window)}};
    if (form == Form::snapshot) {
        add_provenance_attributes(attributes, provenance, std::nullopt);
    }
    return attributes;
}

// Names the two known durations: 10080 minutes is 7 × 24 × 60 and 300 is 5 × 60. Any other
// duration, or none, takes the role as its name; an empty optional equals neither number.
std::string quota_window_name(std::optional<std::int64_t> minutes, std::string_view role) {
    if (minutes == 10080) {
        return "7d";
    }
    if (minutes == 300) {
        return "5h";
    }
    return std::string(role);
}

// Sends up to four gauges for the window of the given role. Roles match regardless of ASCII case,
// and the first match wins, so later duplicates are ignored.
void add_snapshot_window(std::vector<GaugeMetric>& gauges, const json& windows,
                         std::string_view role, const json* provenance) {
    const json* window = nullptr;
    for (const auto& element : windows) {
        if (!element.is_object()) {
            continue;
        }
        const std::string* name = read_text(common::get_member(element, "role"));
        if (name != nullptr && common::ascii_iequals(*name, role)) {
            window = &element;
            break;
        }
    }
    if (window == nullptr) {
        return;
    }
    // Read as an integer here for the name and as a double further down for the gauge. A duration
    // of 300.0 therefore still gives a window gauge of 300, but its quota_window is the role, not
    // "5h".
    const auto minutes = read_integer(common::get_member(*window, "durationMinutes"));
    const Attributes attributes =
        quota_attributes(quota_window_name(minutes, role), provenance, Form::snapshot);
    std::optional<double> used = read_number(common::get_member(*window, "usedPercent"));
    std::optional<double> remaining = read_number(common::get_member(*window, "remainingPercent"));
    // Each percentage can stand in for the other: with only 37.5 remaining, used becomes 62.5.
    // When both are given they are sent unchanged, even if they don't add up to 100, and when both
    // are missing neither gauge is sent.
    if (!used && remaining) {
        used = 100.0 - *remaining;
    }
    if (!remaining && used) {
        remaining = 100.0 - *used;
    }
    const auto reset = read_number(common::get_member(*window, "resetsAt"));
    const auto duration = read_number(common::get_member(*window, "durationMinutes"));
    const std::pair<const RateLimitGauge*, std::optional<double>> values[] = {
        {&k_rate_used, used},
        {&k_rate_remaining, remaining},
        {&k_rate_reset, reset},
        {&k_rate_window, duration}};
    for (const auto& [entry, value] : values) {
        if (value) {
            // Whole values go out as integers, so 62.0 is sent as 62 while 62.5 stays a double.
            gauges.push_back(rate_gauge(*entry, role, attributes, whole_number(*value)));
        }
    }
}

// The payload counterpart of add_snapshot_window. It reads integers only and derives nothing, so a
// fractional percentage gives no gauge and a missing "remainingPercent" isn't computed from
// "usedPercent".
void add_payload_window(std::vector<GaugeMetric>& gauges, const json* window,
                        std::string_view role) {
    if (window == nullptr || !window->is_object()) {
        return;
    }
    const auto minutes = read_integer(common::get_member(*window, "windowDurationMins"));
    const Attributes attributes =
        quota_attributes(quota_window_name(minutes, role), nullptr, Form::payload);
    const std::pair<const RateLimitGauge*, std::string_view> fields[] = {
        {&k_rate_used, "usedPercent"},
        {&k_rate_remaining, "remainingPercent"},
        {&k_rate_reset, "resetsAt"},
        {&k_rate_window, "windowDurationMins"}};
    for (const auto& [entry, key] : fields) {
        if (auto value = read_integer(common::get_member(*window, key))) {
            gauges.push_back(rate_gauge(*entry, role, attributes, *value));
        }
    }
}

// The two input shapes keep these members in different places, so each builder looks them up and
// passes the pointers. They don't own anything, and a null means no gauge for that value.
struct CreditSources {
    const json* balance;
    const json* available;
    const json* unlimited;
    const json* resets;
};

void add_credit_gauges(std::vector<GaugeMetric>& gauges, const CreditSources& credits,
                       const Attributes& attributes, Form form) {
    if (auto balance = read_number(credits.balance)) {
        // The balance is always sent as a double, even when whole, so its value type doesn't
        // switch between readings.
        gauges.push_back(gauge(k_credits_balance, form, attributes, *balance));
    }
    // Two flags and a count share one path, because read_integer turns true into 1 and passes a
    // count such as 3 through.
    const std::pair<const Catalogue*, const json*> flags[] = {
        {&k_credits_available, credits.available},
        {&k_credits_unlimited, credits.unlimited},
        {&k_credits_resets, credits.resets}};
    for (const auto& [entry, source] : flags) {
        if (auto value = read_integer(source)) {
            gauges.push_back(gauge(*entry, form, attributes, *value));
        }
    }
}

// ---- token gauges ----

struct TokenSources {
    // Expected to be an array of daily buckets. Anything else switches off both the daily and the
    // local total gauge without affecting the other two.
    const json* buckets;
    const json* lifetime;
    const json* peak;
};

// Sends the newest day, the sum over all days, the lifetime count and the daily peak. Each stands
// alone, so one bad value doesn't hold back the others.
void add_token_gauges(std::vector<GaugeMetric>& gauges, const TokenSources& sources,
                      const json* provenance, Form form) {
    // Only the newest bucket is tried. If its token count can't be read the daily gauge is left
    // out, and no older day takes its place.
    if (const json* bucket = latest_bucket(sources.buckets)) {
        if (auto tokens = read_integer(common::get_member(*bucket, "tokens"))) {
            Attributes attributes{
                {"record_type", "daily"},
                {"usage_date", *read_text(common::get_member(*bucket, "startDate"))},
                {"bucket_status", "provisional"}};
            if (form == Form::snapshot) {
                add_provenance_attributes(attributes, provenance, std::nullopt);
            } else {
                attributes.emplace_back("data_quality", "authoritative");
            }
            gauges.push_back(gauge(k_tokens_daily, form, std::move(attributes), *tokens));
        }
    }
    if (sources.buckets != nullptr && sources.buckets->is_array()) {
        if (auto total = local_total(*sources.buckets)) {
            Attributes attributes{{"record_type", "account_total"}};
            if (form == Form::snapshot) {
                attributes.emplace_back("aggregation_scope", "local_history");
                add_provenance_attributes(attributes, provenance, "derived");
            } else {
                attributes.emplace_back("data_quality", "derived");
                attributes.emplace_back("aggregation_scope", "local_history");
            }
            gauges.push_back(gauge(k_tokens_local_total, form, std::move(attributes), *total));
        }
    }
    // One attribute set serves both gauges below, so it is copied into each call and not moved.
    Attributes account{{"record_type", "account"}};
    if (form == Form::snapshot) {
        add_provenance_attributes(account, provenance, std::nullopt);
    }
    if (auto lifetime = read_integer(sources.lifetime)) {
        gauges.push_back(gauge(k_tokens_lifetime, form, account, *lifetime));
    }
    if (auto peak = read_integer(sources.peak)) {
        gauges.push_back(gauge(k_tokens_daily_peak, form, account, *peak));
    }
}

// Accepts a null pointer or a non-object and returns null for both, so lookups can be nested
// without checks in between.
const json* member_of(const json* object, std::string_view key) {
    return object != nullptr && object->is_object() ? common::get_member(*object, key) : nullptr;
}

// The rate-limit object of the Codex usage payload: the "codex" limit wherever it sits.
const json* select_codex_rate_limits(const json& payload) {
    // Stands in for a missing "rateLimits", so outer and inner are never null and may be
    // dereferenced below. Being static, it also outlives the call when its address is returned.
    static const json null_value;
    const json* outer = at(payload, "/rateLimits");
    if (outer == nullptr) {
        outer = &null_value;
    }
    const json* inner = outer;
    if (outer->is_object()) {
        // The limits may be wrapped once more under the same key; the inner object is then the one
        // examined first.
        if (const json* nested = common::get_member(*outer, "rateLimits")) {
            inner = nested;
        }
    }
    if (inner->is_object()) {
        // An object that names itself "codex" is taken at once. Otherwise the by-id table is
        // searched, first in the outer object and then in the inner one.
        const std::string* limit = read_text(common::get_member(*inner, "limitId"));
        if (limit != nullptr && common::ascii_iequals(*limit, "codex")) {
            return inner;
        }
    }
    if (const json* found = at(*outer, "/rateLimitsByLimitId/codex")) {
        return found;
    }
    if (const json* found = at(*inner, "/rateLimitsByLimitId/codex")) {
        return found;
    }
    // With no match, the plain object is returned even if it carries another limitId. It may also
    // be JSON null, in which case member_of finds no windows in it.
    return inner;
}

} // namespace

// Makes a readable account type: "chatgpt_account" becomes "chatgpt account", loses its suffix and
// ends as "ChatGPT". The fallback is used only for a null pointer; text that is empty or blank
// gives "Codex" instead.
std::string display_name_from_id(const std::string* text, std::string_view fallback) {
    std::string name(text != nullptr ? std::string_view(*text) : fallback);
    std::replace(name.begin(), name.end(), '_', ' ');
    name = std::string(text::trim(name));
    // The leading space means only a separate last word is removed. "_account" is trimmed to
    // "account" before the test, doesn't match, and comes out as "Account".
    constexpr std::string_view suffix = " account";
    const std::string lower = common::ascii_lower(name);
    if (lower.size() >= suffix.size() && lower.ends_with(suffix)) {
        // Lower-casing ASCII keeps the byte length, so the suffix length measured on the
        // lower-case copy also fits the original name.
        name =
            std::string(text::trim(std::string_view(name).substr(0, name.size() - suffix.size())));
    }
    if (name.empty()) {
        return "Codex";
    }
    // Labels that raising first letters alone wouldn't give, such as "API" or "ChatGPT", plus
    // spellings that must stay fixed whatever the case of the input.
    static const std::pair<std::string_view, std::string_view> fixed[] = {
        {"api", "API"},
        {"codex", "Codex"},
        {"chatgpt", "ChatGPT"},
        {"claude.ai", "Claude.ai"},
        {"claude code", "Claude Code"}};
    const std::string key = common::ascii_lower(name);
    for (const auto& [id, label] : fixed) {
        if (key == id) {
            return std::string(label);
        }
    }
    std::string out;
    // Rejoins the words with single spaces, so "team__plus" becomes "Team Plus".
    for (const auto& word : text::split_white_space(name)) {
        out += (out.empty() ? "" : " ") + upper_first(word);
    }
    return out;
}

// Builds the batch for one snapshot entry. It has no failure result: an entry that isn't an object
// acts like an empty one and still gives a batch with provider "unknown" and the collector gauge.
MetricBatch build_metric_batch(const json& snapshot, std::uint64_t now, const std::string& user_id,
                               const std::string& user_name) {
    static const json empty = json::object();
    const json& entry = snapshot.is_object() ? snapshot : empty;
    const std::string* provider_text = read_text(common::get_member(entry, "providerId"));
    const std::string provider = provider_text != nullptr ? *provider_text : "unknown";
    const std::string* instance_text = read_text(common::get_member(entry, "instanceId"));
    const std::string* label_text = read_text(common::get_member(entry, "displayName"));
    const std::string label = label_text != nullptr ? *label_text : provider;
    const bool is_codex = provider == "codex";
    const json* account = at(entry, "/account/value");
    const bool account_present = is_present(account);

    MetricBatch batch;
    Attributes& resource = batch.resource_attributes;
    // This assignment replaces the whole list, so it must come before the calls that append plan
    // and account attributes.
    resource = {{"service.name", "quenfold"},
                {"agent.type", provider},
                {"provider", provider},
                {"provider.instance", instance_text != nullptr ? *instance_text : "default"},
                {"provider.name", label},
                {"collection.tier", "basic"},
                {"schema_version", "1"},
                {"user_id", user_id},
                {"user_name", user_name}};
    add_plan_attributes(resource, account, provider, now);
    if (account_present) {
        if (const std::string* id = read_text(member_of(account, "accountId"))) {
            resource.emplace_back("account.id", *id);
        }
        if (const std::string* id = read_text(member_of(account, "userId"))) {
            resource.emplace_back("account.user_id", *id);
        }
        // Sent whenever an account is present, using the provider label if the type is missing.
        // The id and email attributes appear only when they can be read.
        resource.emplace_back(
            "account.type",
            display_name_from_id(read_text(member_of(account, "accountType")), label));
        if (const std::string* email = read_text(member_of(account, "email"))) {
            resource.emplace_back("account.email", *email);
        }
    }

    // Gate for quotas and credits. Other providers always pass. Codex data must come from
    // "app_server", and both its own observation and the whole snapshot must be at most 90 seconds
    // old, so an old reading in a newly collected snapshot is refused.
    auto fresh = [&](const json* provenance) {
        if (!is_codex) {
            return true;
        }
        if (!is_present(provenance)) {
            return false;
        }
        const auto source = read_source(member_of(provenance, "source"));
        return source == "app_server" &&
               fresh_stamp(member_of(provenance, "observedAt"), now, k_fresh_seconds) &&
               fresh_stamp(common::get_member(entry, "collectedAt"), now, k_fresh_seconds);
    };

    auto& gauges = batch.gauges;
    // Always 1 and always sent, so a batch has at least one gauge even when all other data is
    // missing or stale.
    gauges.push_back(gauge(k_up, Form::snapshot, {{"record_type", "collector"}}, std::int64_t{1}));
    if (account_present) {
        Attributes attributes{{"record_type", "account"}};
        add_provenance_attributes(attributes, at(entry, "/account/provenance"), std::nullopt);
        gauges.push_back(
            gauge(k_account_info, Form::snapshot, std::move(attributes), std::int64_t{1}));
    }
    // Kept as a pointer because it is used twice: for the freshness gate and for the attributes of
    // each window gauge.
    const json* quota_provenance = at(entry, "/quotas/provenance");
    const json* windows = at(entry, "/quotas/value");
    if (fresh(quota_provenance) && windows != nullptr && windows->is_array()) {
        add_snapshot_window(gauges, *windows, "primary", quota_provenance);
        add_snapshot_window(gauges, *windows, "secondary", quota_provenance);
    }
    const json* credit_provenance = at(entry, "/credits/provenance");
    if (fresh(credit_provenance)) {
        // No type check is needed here, since member_of returns null for every member when the
        // value is missing or not an object.
        const json* credits = at(entry, "/credits/value");
        Attributes attributes{{"record_type", "account"}};
        add_provenance_attributes(attributes, credit_provenance, std::nullopt);
        add_credit_gauges(gauges,
                          {member_of(credits, "balance"), member_of(credits, "available"),
                           member_of(credits, "unlimited"), member_of(credits, "resetAvailable")},
                          attributes, Form::snapshot);
    }
    bool token_ok = false;
    if (is_codex) {
        const json* available = at(entry, "/tokenUsageStatus/available");
        // The type test must come before get<bool>, which throws on other types. Codex token data
        // also needs both account ids as text, so usage is never sent without the account it
        // belongs to.
        token_ok = available != nullptr && available->is_boolean() && available->get<bool>() &&
                   read_source(at(entry, "/tokenUsage/provenance/source")) == "profile_api" &&
                   read_text(member_of(account, "accountId")) != nullptr &&
                   read_text(member_of(account, "userId")) != nullptr &&
                   fresh_stamp(common::get_member(entry, "collectedAt"), now, k_fresh_seconds);
        // Runs whether or not token_ok holds, and for Codex only; other providers get no fetch
        // status gauges.
        add_token_usage_collector_gauges(
            gauges, token_ok, read_timestamp(at(entry, "/tokenUsageStatus/lastSuccessAt")));
    }
    if (!is_codex || token_ok) {
        const json* usage = at(entry, "/tokenUsage/value");
        add_token_gauges(gauges,
                         {member_of(usage, "daily"), member_of(usage, "lifetime"),
                          member_of(usage, "peakDaily")},
                         at(entry, "/tokenUsage/provenance"), Form::snapshot);
    }
    return batch;
}

// Builds the Codex batch from the raw payload. Unlike a snapshot batch it sets no
// provider.instance or provider.name, puts usage_scope on the resource, and adds data_source to
// the gauges in a last pass.
MetricBatch build_codex_payload_batch(const json& payload, std::uint64_t now,
                                      const std::string& user_id, const std::string& user_name) {
    const json* account = at(payload, "/account/account");

    MetricBatch batch;
    Attributes& resource = batch.resource_attributes;
    resource = {
        {"service.name", "quenfold"},
        {"agent.type", "codex"},
        {"provider", "codex"},
        {"collection.tier", "basic"},
        {"usage_scope", "account"},
        {"schema_version", "1"},
        {"user_id", user_id},
        {"user_name", user_name},
        {"account.type", display_name_from_id(read_text(member_of(account, "type")), "Codex")}};
    if (const std::string* id = read_text(member_of(account, "accountId"))) {
        resource.emplace_back("account.id", *id);
    }
    if (const std::string* id = read_text(member_of(account, "userId"))) {
        resource.emplace_back("account.user_id", *id);
    }
    if (const std::string* email = read_text(member_of(account, "email"))) {
        resource.emplace_back("account.email", *email);
    }
    add_plan_attributes(resource, account, "codex", now);

    // Stays null when the source is wrong or the payload is older than 90 seconds; quota and
    // credit gauges are then skipped together.
    const json* rate_limits = nullptr;
    const std::string* source = read_text(at(payload, "/rateLimitsSource"));
    if (source != nullptr && *source == "app_server" &&
        fresh_stamp(at(payload, "/collectedAt"), now, k_fresh_seconds)) {
        rate_limits = select_codex_rate_limits(payload);
    }
    const std::string* usage_source = read_text(at(payload, "/accountUsageSource"));
    const json* usage_available = at(payload, "/accountUsageAvailable");
    // Age is measured from the last successful usage fetch, not from collectedAt as in the
    // snapshot builder. A new payload that repeats usage fetched 91 seconds ago is therefore
    // rejected.
    const bool usage_ok =
        usage_source != nullptr && *usage_source == "profile_api" && usage_available != nullptr &&
        usage_available->is_boolean() && usage_available->get<bool>() &&
        read_text(member_of(account, "accountId")) != nullptr &&
        read_text(member_of(account, "userId")) != nullptr &&
        fresh_stamp(at(payload, "/accountUsageLastSuccessAt"), now, k_fresh_seconds);

    auto& gauges = batch.gauges;
    gauges.push_back(gauge(k_up, Form::payload, {{"record_type", "collector"}}, std::int64_t{1}));
    // Sent even without account data, whereas the snapshot builder sends it only when an account
    // is present.
    gauges.push_back(
        gauge(k_account_info, Form::payload, {{"record_type", "account"}}, std::int64_t{1}));
    if (rate_limits != nullptr) {
        add_payload_window(gauges, member_of(rate_limits, "primary"), "primary");
        add_payload_window(gauges, member_of(rate_limits, "secondary"), "secondary");
        add_credit_gauges(gauges,
                          {at(*rate_limits, "/credits/balance"),
                           at(*rate_limits, "/credits/hasCredits"),
                           at(*rate_limits, "/credits/unlimited"),
                           at(*rate_limits, "/resetCredits/availableCount")},
                          {{"record_type", "account"}}, Form::payload);
    }
    if (usage_ok) {
        const json* usage = at(payload, "/accountUsage");
        // The summary lookups dereference usage, hence the null tests; member_of makes its own.
        add_token_gauges(gauges,
                         {member_of(usage, "dailyUsageBuckets"),
                          usage != nullptr ? at(*usage, "/summary/lifetimeTokens") : nullptr,
                          usage != nullptr ? at(*usage, "/summary/peakDailyTokens") : nullptr},
                         nullptr, Form::payload);
    }
    add_token_usage_collector_gauges(gauges, usage_ok,
                                     read_timestamp(at(payload, "/accountUsageLastSuccessAt")));
    // Must run after the last gauge is added, or later ones would lack a data_source. Gauges that
    // already name one, such as the token fetch gauges, keep it; of the others, "quenfold.tokens."
    // names get "profile_api" and the rest "app_server".
    for (auto& metric : gauges) {
        const bool has_source =
            std::any_of(metric.attributes.begin(), metric.attributes.end(),
                        [](const auto& attribute) { return attribute.first == "data_source"; });
        if (!has_source) {
            metric.attributes.emplace_back(
                "data_source",
                metric.name.starts_with("quenfold.tokens.") ? "profile_api" : "app_server");
        }
    }
    return batch;
}

Result<std::vector<MetricBatch>>
build_metric_batches(const json& usage, const StoredIntegration& record, std::uint64_t now) {
    // Declared at function level because payload may point at it until the batches are built; in
    // the inner block it would be destroyed too early.
    json selected;
    const json* payload = &usage;
    // Until a selection has been stored, everything in the input is used.
    if (record.basic_provider_selection_initialized) {
        const auto ids = engine::normalize_provider_ids(record.basic_provider_ids);
        // An initialized but empty selection is an error for the user to resolve; it doesn't mean
        // "all providers".
        if (ids.empty()) {
            return common::unexpected(std::string(k_select_basic_agent));
        }
        const json* snapshots =
            usage.is_object() ? common::get_member(usage, "snapshots") : nullptr;
        if (snapshots != nullptr && snapshots->is_array()) {
            json kept = json::array();
            for (const auto& entry : *snapshots) {
                const std::string* id = entry.is_object()
                                            ? read_text(common::get_member(entry, "providerId"))
                                            : nullptr;
                // Ids in the input are compared exactly with the normalized selection. Entries
                // without a text id can't be matched and are dropped.
                if (id != nullptr && std::find(ids.begin(), ids.end(), *id) != ids.end()) {
                    kept.push_back(entry);
                }
            }
            if (kept.empty()) {
                return common::unexpected(std::string(k_no_selected_agent_data));
            }
            // The copy holds nothing but the filtered list, so the code below handles selected and
            // unselected input alike.
            selected = json{{"snapshots", std::move(kept)}};
            payload = &selected;
        } else if (std::find(ids.begin(), ids.end(), "codex") == ids.end()) {
            // Without a snapshot array the input is handled as a Codex payload, which has nothing
            // to offer when "codex" isn't selected.
            return common::unexpected(std::string(k_no_selected_agent_data));
        }
    }
    std::vector<MetricBatch> batches;
    const json* snapshots =
        payload->is_object() ? common::get_member(*payload, "snapshots") : nullptr;
    // An empty array falls through to the Codex payload builder. That can happen only without a
    // stored selection, because a filtered list that ends up empty has already returned an error.
    if (snapshots != nullptr && snapshots->is_array() && !snapshots->empty()) {
        for (const auto& entry : *snapshots) {
            batches.push_back(build_metric_batch(entry, now, record.user_id, record.user_name));
        }
    } else {
        batches.push_back(
            build_codex_payload_batch(*payload, now, record.user_id, record.user_name));
    }
    return batches;
}

} // namespace quenfold::integration
