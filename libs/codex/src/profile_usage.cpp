/*
 * Fetches token statistics and the subscription plan of a ChatGPT account over HTTPS and joins
 * them with the account record read through the app-server client. Both requests go through
 * get_json, which turns send failures, non-2xx statuses and unparsable bodies into a
 * ProfileUsageError; parse_profile_usage and normalize_plan_type then check what came back.
 * is_transient decides whether a failed fetch is repeated once after retry_delay.
 * collect_profile_usage runs the two fetches side by side, renews the token when either is
 * answered with 401, and confirms that the identity is unchanged before it builds a result. A
 * failed profile or plan is stored as an error beside the other half.
 */
#include <quenfold/codex/profile_usage.hpp>

#include <quenfold/common/ascii.hpp>
#include <quenfold/common/result.hpp>
#include <quenfold/common/url.hpp>
#include <quenfold/common/utf8.hpp>
#include <quenfold/version.hpp>

#include <array>
#include <cstdio>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

namespace quenfold::codex {

using common::Json;

namespace {

// 4 MiB, or 4194304 bytes. A larger body comes back as BodyTooLarge, which from_http_error reports
// as InvalidStats, so it is not retried.
constexpr std::size_t k_max_body_bytes = 4 * 1024 * 1024;
// The largest signed 64-bit value, 2^63 - 1. Larger counts are refused even though std::uint64_t
// could hold them.
constexpr std::uint64_t k_max_tokens = 9223372036854775807ULL;
constexpr const char* k_account_changed = "ChatGPT account changed during token refresh";

ProfileUsageError error_of(ProfileUsageErrorKind kind) {
    return {kind, 0};
}

tl::unexpected<ProfileUsageError> fail(ProfileUsageErrorKind kind) {
    return tl::unexpected(error_of(kind));
}

// Accepts whole, non-negative JSON numbers only. A float such as 12.0 or a string such as "12"
// gives nullopt, which the callers turn into InvalidStats.
std::optional<std::uint64_t> token_count(const Json& value) {
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        return n <= k_max_tokens ? std::optional(n) : std::nullopt;
    }
    // is_number_integer is also true for unsigned values, but those have already returned above.
    // What remains is signed, so -1 is refused here and the cast cannot wrap.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 and 2023 are not.
bool is_leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Exactly "YYYY-MM-DD" naming a real day: the text a %Y-%m-%d formatter would give back.
bool is_day_key(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return false;
    }
    int parts[3] = {0, 0, 0};
    // Offset and length of year, month and day. The dashes at 4 and 7 were checked above and are
    // skipped; the length check of 10 keeps each index inside the text.
    const std::pair<std::size_t, std::size_t> spans[3] = {{0, 4}, {5, 2}, {8, 2}};
    for (int i = 0; i < 3; ++i) {
        for (std::size_t k = 0; k < spans[i].second; ++k) {
            char c = text[spans[i].first + k];
            if (c < '0' || c > '9') {
                return false;
            }
            parts[i] = parts[i] * 10 + (c - '0');
        }
    }
    static constexpr std::array<int, 12> k_days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int year = parts[0], month = parts[1], day = parts[2];
    // Must come before the table lookup, because month - 1 is the index: month 0 or 13 would read
    // outside k_days.
    if (month < 1 || month > 12 || day < 1) {
        return false;
    }
    // "2024-02-29" passes because 28 + 1 = 29; "2023-02-29" fails because 29 > 28.
    int days = k_days[static_cast<std::size_t>(month - 1)] + (month == 2 && is_leap(year) ? 1 : 0);
    return day <= days;
}

// null when missing or null, the count when valid, an error otherwise.
common::Result<Json, ProfileUsageError> optional_count(const Json& stats, const char* key) {
    auto it = stats.find(key);
    if (it == stats.end() || it->is_null()) {
        return Json(nullptr);
    }
    auto n = token_count(*it);
    if (!n) {
        return fail(ProfileUsageErrorKind::InvalidStats);
    }
    return Json(*n);
}

// Tls is grouped with Connect, so a failed handshake is retried like a refused connection.
// BodyTooLarge becomes InvalidStats, which is_transient treats as final.
ProfileUsageError from_http_error(const common::HttpError& error) {
    switch (error.kind) {
    case common::HttpErrorKind::Timeout:
        return error_of(ProfileUsageErrorKind::Timeout);
    case common::HttpErrorKind::Connect:
    case common::HttpErrorKind::Tls:
        return error_of(ProfileUsageErrorKind::Connect);
    case common::HttpErrorKind::BodyTooLarge:
        return error_of(ProfileUsageErrorKind::InvalidStats);
    case common::HttpErrorKind::InvalidUrl:
    case common::HttpErrorKind::InvalidHeader:
    case common::HttpErrorKind::Transport:
        break;
    }
    return error_of(ProfileUsageErrorKind::Transport);
}

// Compares both ids and leaves the access token out, since a renewed token differs for the same
// login.
bool same_identity(const ChatGptAuth& a, const ChatGptAuth& b) {
    return a.account_id == b.account_id && a.user_id == b.user_id;
}

// Only this status makes collect_profile_usage ask for a renewed token. It is not transient, so
// the retry in the fetch methods does not repeat it with the same token.
bool is_unauthorized(const ProfileUsageError& error) {
    return error.kind == ProfileUsageErrorKind::HttpStatus && error.status == 401;
}

} // namespace

std::string_view http_reason_phrase(std::uint16_t status) {
    return common::http_reason_phrase(status);
}

std::string ProfileUsageError::display() const {
    switch (kind) {
    case ProfileUsageErrorKind::HttpStatus:
        return "Account request failed (HTTP " + std::to_string(status) + " " +
               std::string(http_reason_phrase(status)) + ")";
    case ProfileUsageErrorKind::Timeout:
        return "Account request timed out";
    case ProfileUsageErrorKind::Connect:
        return "Account request could not connect";
    case ProfileUsageErrorKind::Transport:
        return "Account response transport failed";
    case ProfileUsageErrorKind::StatsTemporarilyUnavailable:
        return "Profile service temporarily could not load token statistics";
    case ProfileUsageErrorKind::InvalidStats:
        return "Profile token statistics are unavailable or invalid";
    case ProfileUsageErrorKind::PlanUnavailable:
        return "Current subscription plan is unavailable or invalid";
    }
    // Reached only if kind holds a value outside the cases above; the text is the same as for
    // Transport.
    return "Account response transport failed";
}

// Tells the fetch methods whether a second attempt is worthwhile. HTTP 503 is, while 401, 404 and
// 429 are not, and neither is a body that was received but failed validation.
bool is_transient(const ProfileUsageError& error) {
    switch (error.kind) {
    case ProfileUsageErrorKind::Timeout:
    case ProfileUsageErrorKind::Connect:
    case ProfileUsageErrorKind::Transport:
    case ProfileUsageErrorKind::StatsTemporarilyUnavailable:
        return true;
    case ProfileUsageErrorKind::HttpStatus:
        return error.status >= 500 && error.status <= 599;
    case ProfileUsageErrorKind::InvalidStats:
    case ProfileUsageErrorKind::PlanUnavailable:
        return false;
    }
    return false;
}

// Trims and lower-cases the plan, so " Plus " becomes "plus". Blank text and the placeholder words
// below count as no plan, which fetch_usage_plan reports as PlanUnavailable.
std::optional<std::string> normalize_plan_type(const std::optional<std::string>& value) {
    if (!value) {
        return std::nullopt;
    }
    auto trimmed = common::trim_white_space(*value);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    std::string lowered = common::ascii_lower(trimmed);
    if (lowered == "nil" || lowered == "null" || lowered == "<nil>" || lowered == "unknown") {
        return std::nullopt;
    }
    return lowered;
}

ProfileUsageOptions profile_usage_options_from_env(const common::Environment& env) {
    ProfileUsageOptions options;
    // Only a local server may stand in for the backend: the bearer token goes wherever this
    // points.
    if (auto base = common::loopback_https_override(env, "QUENFOLD_CHATGPT_BASE_URL")) {
        options.base_url = std::move(*base);
    }
    return options;
}

ProfileUsageClient::ProfileUsageClient(ProfileUsageOptions options, common::Environment env)
    : m_options(std::move(options)), m_http(std::move(env)) {}

// Sends a single GET and returns the parsed body; retrying is left to the callers. The path is
// appended to base_url as it stands, so the two must fit together without a slash being added or
// removed.
common::Result<Json, ProfileUsageError> ProfileUsageClient::get_json(const ChatGptAuth& auth,
                                                                     std::string_view path) const {
    common::HttpRequest request;
    request.method = "GET";
    request.url = m_options.base_url + std::string(path);
    request.headers = {
        {"Authorization", "Bearer " + auth.access_token},
        {"ChatGPT-Account-ID", auth.account_id},
        {"Accept", "application/json"},
        {"User-Agent", std::string(k_user_agent)},
    };
    // The account id comes from an unverified token claim: refuse control characters here,
    // before anything is sent.
    for (const auto& header : request.headers) {
        if (!common::is_valid_header_value(header.value)) {
            return fail(ProfileUsageErrorKind::Transport);
        }
    }
    request.timeout = m_options.timeout;
    request.connect_timeout = m_options.connect_timeout;
    // Keeps the bearer token from following a redirect to another address. A 302 therefore ends in
    // the status check below as an HttpStatus error.
    request.follow_redirects = false;
    request.https_only = true;
    request.max_body_bytes = k_max_body_bytes;
    request.ca_file = m_options.ca_file;

    auto response = m_http.send(request);
    if (!response) {
        return tl::unexpected(from_http_error(response.error()));
    }
    if (response->status < 200 || response->status > 299) {
        return tl::unexpected(ProfileUsageError{ProfileUsageErrorKind::HttpStatus,
                                                static_cast<std::uint16_t>(response->status)});
    }
    // A 2xx reply that is not JSON gives InvalidStats for the plan request too, because both
    // fetches share this method.
    auto body = common::parse_json(response->body);
    if (!body) {
        return fail(ProfileUsageErrorKind::InvalidStats);
    }
    return std::move(*body);
}

// Validates the reply and rebuilds it under camelCase names. One bad bucket or total rejects the
// whole body, so a caller never gets partial statistics.
common::Result<Json, ProfileUsageError> parse_profile_usage(const Json& body) {
    // Checked before the statistics themselves: a service that reports an error may also leave out
    // stats, and that would read as InvalidStats, which is not retried. A blank or non-string
    // stats_error is ignored.
    if (const Json* stats_error = common::find_pointer(body, "/metadata/stats_error");
        stats_error != nullptr && stats_error->is_string() &&
        !common::trim_white_space(stats_error->get_ref<const std::string&>()).empty()) {
        return fail(ProfileUsageErrorKind::StatsTemporarilyUnavailable);
    }
    const Json* stats = common::get_member(body, "stats");
    if (stats == nullptr || !stats->is_object() || stats->empty()) {
        return fail(ProfileUsageErrorKind::InvalidStats);
    }
    const Json* buckets = common::get_member(*stats, "daily_usage_buckets");
    if (buckets == nullptr || !buckets->is_array()) {
        return fail(ProfileUsageErrorKind::InvalidStats);
    }
    // Keyed by date, the map drops repeated days and sorts the output. Text order equals calendar
    // order because is_day_key has enforced the zero-padded form.
    std::map<std::string, std::uint64_t> days;
    for (const Json& bucket : *buckets) {
        auto date = common::get_string(bucket, "start_date");
        if (!date || !is_day_key(*date)) {
            return fail(ProfileUsageErrorKind::InvalidStats);
        }
        const Json* tokens_value = common::get_member(bucket, "tokens");
        auto tokens = tokens_value == nullptr ? std::nullopt : token_count(*tokens_value);
        if (!tokens) {
            return fail(ProfileUsageErrorKind::InvalidStats);
        }
        // emplace leaves an existing day untouched. Two buckets for "2024-05-01" with 10 and 10
        // collapse into one; 10 and 12 contradict each other and fail the parse.
        auto [it, inserted] = days.emplace(*date, *tokens);
        if (!inserted && it->second != *tokens) {
            return fail(ProfileUsageErrorKind::InvalidStats);
        }
    }
    // A missing total is passed on as null and stays distinct from 0; a present but invalid one
    // ends the parse here.
    QF_TRY_ASSIGN(const auto lifetime, optional_count(*stats, "lifetime_tokens"));
    QF_TRY_ASSIGN(const auto peak, optional_count(*stats, "peak_daily_tokens"));
    // Starts as an explicit array, so an empty bucket list gives [] instead of null.
    Json daily = Json::array();
    for (const auto& [date, tokens] : days) {
        daily.push_back(Json{{"startDate", date}, {"tokens", tokens}});
    }
    return Json{{"dailyUsageBuckets", std::move(daily)},
                {"source", "profile_api"},
                {"summary", {{"lifetimeTokens", lifetime}, {"peakDailyTokens", peak}}}};
}

common::Result<Json, ProfileUsageError>
ProfileUsageClient::fetch_profile_usage(const ChatGptAuth& auth) const {
    QF_TRY_ASSIGN(const Json body, get_json(auth, k_profile_path));
    return parse_profile_usage(body);
}

// Makes at most two attempts and returns the second result whatever it is. Parsing is part of each
// attempt, so a reported stats_error is retried as well. The wait blocks the calling thread.
common::Result<Json, ProfileUsageError>
ProfileUsageClient::fetch_profile_usage_with_retry(const ChatGptAuth& auth) const {
    auto first = fetch_profile_usage(auth);
    if (first || !is_transient(first.error())) {
        return first;
    }
    std::this_thread::sleep_for(m_options.retry_delay);
    return fetch_profile_usage(auth);
}

common::Result<std::string, ProfileUsageError>
ProfileUsageClient::fetch_usage_plan(const ChatGptAuth& auth) const {
    auto body = get_json(auth, k_usage_path);
    // Only the request is repeated. A reply without a usable plan_type fails below with
    // PlanUnavailable and is not fetched again.
    if (!body && is_transient(body.error())) {
        std::this_thread::sleep_for(m_options.retry_delay);
        body = get_json(auth, k_usage_path);
    }
    QF_TRY(body);
    auto plan = normalize_plan_type(common::get_string(*body, "plan_type"));
    if (!plan) {
        return fail(ProfileUsageErrorKind::PlanUnavailable);
    }
    return std::move(*plan);
}

// The client is built on the first call and shared from then on; C++ makes that initialization
// thread-safe. The environment is read at that moment, so later changes to the base URL variable
// have no effect.
const ProfileUsageClient& default_profile_usage_client() {
    static const ProfileUsageClient client(
        profile_usage_options_from_env(common::Environment::current()));
    return client;
}

// Fails as a whole only when the login cannot be read or renewed, or when the identity changes on
// the way. The identity read here is the reference for the later checks.
CodexResult<ProfileUsageCollection> collect_profile_usage(CodexAppServerClient& client,
                                                          const ProfileUsageClient& http) {
    QF_TRY_ASSIGN(const ChatGptAuth initial, read_chatgpt_auth(client, false));

    Json account;
    // A failed account read is not fatal: a minimal ChatGPT record takes its place, and the ids
    // are added further down.
    if (auto read = account_read(client)) {
        account = std::move(*read);
    } else {
        account = Json{{"account", {{"type", "chatgpt"}}}};
    }

    using ProfileResult = common::Result<Json, ProfileUsageError>;
    // Holds an error until a fetch overwrites it. Declared outside the block below so that it
    // outlives the worker that writes to it.
    ProfileResult profile = tl::unexpected(error_of(ProfileUsageErrorKind::Transport));
    {
        std::thread worker;
        bool threaded = false;
        try {
            // The worker writes profile by reference and has its own copy of the login. Nothing
            // else may touch profile until the join.
            worker = std::thread([&profile, &http, auth = initial]() {
                // An exception that leaves a thread function calls std::terminate, so every one is
                // turned into a Transport error.
                try {
                    profile = http.fetch_profile_usage_with_retry(auth);
                } catch (...) {
                    profile = tl::unexpected(error_of(ProfileUsageErrorKind::Transport));
                }
            });
            threaded = true;
        } catch (const std::system_error&) {
            // No thread to spare: fetch one after the other instead.
        }
        common::Result<std::string, ProfileUsageError> plan_first =
            tl::unexpected(error_of(ProfileUsageErrorKind::Transport));
        // An exception here would destroy worker while it is still joinable, which also calls
        // std::terminate. Catching it guarantees that the join below is reached.
        try {
            plan_first = http.fetch_usage_plan(initial);
        } catch (...) {
            plan_first = tl::unexpected(error_of(ProfileUsageErrorKind::Transport));
        }
        // The join must come before profile is read: it ends the worker and makes its write
        // visible to this thread. Without a worker, the profile is fetched here instead.
        if (threaded) {
            worker.join();
        } else {
            profile = http.fetch_profile_usage_with_retry(initial);
        }

        auto plan = std::move(plan_first);
        const bool profile_refused = !profile && is_unauthorized(profile.error());
        const bool plan_refused = !plan && is_unauthorized(plan.error());
        // One renewal serves both requests, and only a refused one is sent again. If the plan got
        // 401 and the profile succeeded, the profile result is kept.
        if (profile_refused || plan_refused) {
            QF_TRY_ASSIGN(const ChatGptAuth renewed, read_chatgpt_auth(client, true));
            if (!same_identity(renewed, initial)) {
                return tl::unexpected(CodexClientError::request(k_account_changed));
            }
            if (profile_refused) {
                profile = http.fetch_profile_usage_with_retry(renewed);
            }
            if (plan_refused) {
                plan = http.fetch_usage_plan(renewed);
            }
        }

        // Read again even if nothing was renewed, because the user may switch accounts while the
        // requests run. Otherwise the figures could be filed under a login that is no longer
        // current.
        QF_TRY_ASSIGN(const ChatGptAuth last, read_chatgpt_auth(client, false));
        if (!same_identity(last, initial)) {
            return tl::unexpected(CodexClientError::request(k_account_changed));
        }

        // The writes below index into account["account"] by name, which throws on a value such as
        // a string or an array, so anything but an object is replaced first.
        const Json* inner = common::get_member(account, "account");
        if (inner == nullptr || !inner->is_object()) {
            account = Json{{"account", {{"type", "chatgpt"}}}};
        }
        account["account"]["accountId"] = initial.account_id;
        account["account"]["userId"] = initial.user_id;

        ProfileUsageCollection collection;
        collection.account_id = initial.account_id;
        collection.user_id = initial.user_id;
        collection.account = std::move(account);
        // Each half carries either its data or its error, together with a readable message, so the
        // other half survives a failure.
        if (profile) {
            collection.profile = std::move(*profile);
        } else {
            collection.profile_error = profile.error().display();
            collection.profile = profile.error();
        }
        if (plan) {
            collection.plan = std::move(*plan);
        } else {
            collection.plan_error = "subscription plan: " + plan.error().display();
            collection.plan = plan.error();
        }
        return collection;
    }
}

} // namespace quenfold::codex
