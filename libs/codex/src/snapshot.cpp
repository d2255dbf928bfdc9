/*
 * Builds one snapshot of account, plan, token usage, credits and rate limits.
 * collect_codex_snapshot asks the app server first and falls back to the local login file and
 * session logs; a failed source adds a warning instead of ending the collection. The answers go
 * into a JSON payload, which build_codex_snapshot turns into typed values. m_state carries the
 * client, the identity and remembered values between refreshes, and the identity must be updated
 * before the plan and reset-credit steps, which depend on it.
 */
#include <quenfold/codex/provider.hpp>
#include <quenfold/codex/quotas.hpp>
#include <quenfold/codex/snapshot.hpp>

#include "whole_number.hpp"

#include <quenfold/common/json.hpp>

#include <chrono>

namespace quenfold::codex {

namespace {

constexpr std::uint64_t k_plan_max_age_seconds = 900;
// Compared with > in whole seconds, so a snapshot is reused until it is 30 full seconds old.
constexpr auto k_fresh_seconds = 29;
constexpr std::uint64_t k_stale_after_seconds = 91;
constexpr const char* k_stale_warning =
    "Cached snapshot is out of date; waiting for the next refresh.";

// Writes type, source, status and time together, so no old value is left beside a new one. Missing
// objects are created on the way, so a null account is accepted, and other fields of an existing
// inner object stay.
void write_plan(Json& account, const Json& type, const char* source, const char* status,
                const Json& observed_at) {
    if (!account.is_object()) {
        account = Json::object();
    }
    Json& inner = account["account"];
    if (!inner.is_object()) {
        inner = Json::object();
    }
    inner["planType"] = type;
    inner["planSource"] = source;
    inner["planStatus"] = status;
    inner["planObservedAt"] = observed_at;
}

std::string join_warnings(const std::vector<std::string>& warnings) {
    std::string joined;
    for (const auto& warning : warnings) {
        if (!joined.empty()) {
            joined += "; ";
        }
        joined += warning;
    }
    return joined;
}

} // namespace

void update_account_identity(CodexProviderState& state,
                             const std::optional<ChatGptIdentity>& identity,
                             std::optional<Json> account_usage, std::uint64_t now) {
    // Remembered usage and plan survive only if both identities are present and equal. Passing
    // nullopt therefore clears them, even when no identity was held before.
    if (!identity || !state.identity || *identity != *state.identity) {
        state.account_usage.reset();
        state.account_usage_at.reset();
        state.plan_type.reset();
        state.plan_observed_at.reset();
    }
    state.identity = identity;
    // Without new usage the earlier value and its time stay, so the last success can be older than
    // the current refresh.
    if (identity && account_usage) {
        state.account_usage = std::move(account_usage);
        state.account_usage_at = now;
    }
}

// Picks the best plan at hand: the one just read, else a remembered one that is recent enough,
// else "unknown". A plan is remembered only while an identity is held, since it could not be
// matched to an owner later.
void record_plan_info(CodexProviderState& state, Json& account,
                      const std::optional<std::string>& plan, std::uint64_t now) {
    if (state.identity && plan) {
        state.plan_type = plan;
        state.plan_observed_at = now;
        write_plan(account, *plan, "usage_api", "current", now);
        return;
    }
    if (state.identity && state.plan_type && state.plan_observed_at) {
        // A time before the observation counts as age 0; the unsigned subtraction would otherwise
        // wrap and expire the plan.
        const std::uint64_t age = now > *state.plan_observed_at ? now - *state.plan_observed_at : 0;
        if (age <= k_plan_max_age_seconds) {
            // Passes on the original observation time and does not renew it, so reuse cannot
            // prolong a plan: one seen at 1000 is served up to 1900 and dropped at 1901.
            write_plan(account, *state.plan_type, "usage_api", "cached", *state.plan_observed_at);
            return;
        }
    }
    state.plan_type.reset();
    state.plan_observed_at.reset();
    write_plan(account, "unknown", "unavailable", "unavailable", nullptr);
}

engine::ProviderSnapshot build_codex_snapshot(const Json& payload, std::uint64_t collected_at) {
    engine::ProviderSnapshot snapshot;
    snapshot.provider_id = "codex";
    snapshot.instance_id = "default";
    snapshot.display_name = "Codex";
    snapshot.collected_at = collected_at;

    // Static so that a reference to it stays valid where the payload has no rate limits.
    static const Json k_null(nullptr);
    const Json* rl_ptr = common::get_member(payload, "rateLimits");
    const Json& rl = rl_ptr == nullptr ? k_null : *rl_ptr;
    const Json record = choose_codex_rate_limits(rl);

    const engine::DataSource rate_source =
        map_data_source(common::get_string(payload, "rateLimitsSource"));
    // Limits from these two kinds of source count as authoritative; from any other source they are
    // marked as derived.
    const bool live = rate_source.kind == engine::DataSource::Kind::ProviderApi ||
                      rate_source.kind == engine::DataSource::Kind::AppServer;
    const engine::Provenance rate_provenance{
        rate_source, engine::DataScope::Account,
        live ? engine::DataQuality::Authoritative : engine::DataQuality::Derived, collected_at};
    auto windows = convert_rate_limit_window(record, live, collected_at);
    // No windows leaves quotas unset instead of storing an empty list as an observed value.
    if (!windows.empty()) {
        snapshot.quotas = engine::ObservedValue<std::vector<engine::QuotaWindow>>{
            std::move(windows), rate_provenance};
    }

    if (const Json* account_ptr = common::get_member(payload, "account")) {
        const Json* value = account_ptr;
        // Account data may be wrapped, as in {"account": {"account": {...}}}, or bare; the inner
        // value is preferred when it exists.
        if (const Json* inner = common::get_member(*account_ptr, "account")) {
            value = inner;
        }
        if (value->is_object()) {
            engine::AccountInfo info;
            info.account_id = common::get_string(*value, "accountId");
            info.user_id = common::get_string(*value, "userId");
            info.account_type = common::get_string(*value, "type");
            info.email = common::get_string(*value, "email");
            info.plan_type = common::get_string(*value, "planType");
            info.plan_source = common::get_string(*value, "planSource");
            info.plan_status = common::get_string(*value, "planStatus");
            info.plan_observed_at = common::get_u64(*value, "planObservedAt");
            snapshot.account = engine::ObservedValue<engine::AccountInfo>{
                std::move(info),
                {map_data_source(common::get_string(payload, "accountSource")),
                 engine::DataScope::Account, engine::DataQuality::Authoritative, collected_at}};
        }
    }

    const auto last_success = common::get_u64(payload, "accountUsageLastSuccessAt");
    const Json* usage = common::get_member(payload, "accountUsage");
    // The usage is accepted only with its matching source name; otherwise token_usage stays unset.
    if (usage != nullptr && !usage->is_null() &&
        common::get_string(payload, "accountUsageSource") ==
            std::optional<std::string>("profile_api")) {
        engine::TokenUsage tokens;
        if (const Json* buckets = common::get_member(*usage, "dailyUsageBuckets")) {
            tokens.daily = engine::read_daily_usage_buckets(*buckets);
        }
        if (const Json* lifetime = common::find_pointer(*usage, "/summary/lifetimeTokens")) {
            tokens.lifetime = detail::as_u64(*lifetime);
        }
        if (const Json* peak = common::find_pointer(*usage, "/summary/peakDailyTokens")) {
            tokens.peak_daily = detail::as_u64(*peak);
        }
        // Must run before tokens is moved below, as it reads the first bucket's date; without
        // buckets there is no start date.
        tokens.history = engine::TokenHistory::account_buckets(
            tokens.daily.empty() ? std::nullopt : std::optional(tokens.daily.front().start_date));
        // Stamped with the last successful fetch, because the usage may be remembered from an
        // earlier refresh; collected_at is the fallback when that time is missing.
        snapshot.token_usage = engine::ObservedValue<engine::TokenUsage>{
            std::move(tokens),
            {engine::DataSource::other_source("profile_api"), engine::DataScope::Account,
             engine::DataQuality::Authoritative, last_success.value_or(collected_at)}};
    }
    // Availability speaks of the current fetch, not of the data: after a failure token_usage can
    // still hold older numbers while this says false. A missing flag also reads as false.
    snapshot.token_usage_status =
        engine::TokenUsageStatus{snapshot.token_usage.has_value() &&
                                     common::get_bool(payload, "accountUsageAvailable") == true,
                                 last_success};

    const Json* credits = common::get_member(record, "credits");
    const Json* reset = common::get_member(rl, "rateLimitResetCredits");
    // Balance fields come from the chosen record and reset credits from the top level of the rate
    // limits. Either one is enough; an empty object stands in for the other, so its fields come
    // out unset.
    if (credits != nullptr || reset != nullptr) {
        static const Json k_empty = Json::object();
        const Json& c = credits == nullptr ? k_empty : *credits;
        const Json& rc = reset == nullptr ? k_empty : *reset;
        engine::CreditsInfo info;
        if (const Json* balance = common::get_member(c, "balance")) {
            info.balance = parse_credit_balance(*balance);
        }
        info.available = common::get_bool(c, "hasCredits");
        info.unlimited = common::get_bool(c, "unlimited");
        info.reset_available = common::get_u64(rc, "availableCount");
        if (const Json* entries = common::get_member(rc, "credits")) {
            info.reset_credits = convert_reset_credits(*entries);
        }
        info.reset_credit_details_status = common::get_string(rc, "detailsStatus");
        info.reset_credit_details_observed_at = common::get_u64(rc, "detailsObservedAt");
        snapshot.credits =
            engine::ObservedValue<engine::CreditsInfo>{std::move(info), rate_provenance};
    }

    if (auto error = common::get_string(payload, "codexError")) {
        snapshot.warnings.push_back(*error);
    }
    return snapshot;
}

std::uint64_t CodexProvider::unix_now() const {
    auto since_epoch = m_context.clock->wall_now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before 1970 gives 0 rather than a huge unsigned number.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Returns the running client or starts a new one. The pointer leads into m_state.client, so it is
// valid only until that is reset or replaced, which request_failed and a later client_check can
// do.
engine::ProviderResult<CodexAppServerClient*> CodexProvider::client_check() {
    if (m_state.client && is_alive(*m_state.client)) {
        return &*m_state.client;
    }
    auto started = m_context.start_app_server();
    if (!started) {
        // A dead client stays held until a new one starts.
        return tl::unexpected(engine::ProviderError::unavailable(started.error().display()));
    }
    m_state.client.reset(); // ends the old child before the new one is kept
    m_state.client.emplace(std::move(*started));
    return &*m_state.client;
}

// Drops the client when this kind of error makes it unusable, so the next client_check starts
// another. Pointers obtained earlier must not be used after this call.
engine::ProviderError CodexProvider::request_failed(const CodexClientError& error) {
    if (breaks_client(error.kind)) {
        m_state.client.reset();
    }
    return engine::ProviderError::operation(error.display());
}

// Hands out the cached snapshot only after the app server confirms that the same account is still
// logged in. So even a cache hit may start a client and send a request.
std::optional<engine::ProviderSnapshot>
CodexProvider::read_cached_codex_snapshot(bool freshness_limit) {
    if (!m_state.cached) {
        return std::nullopt;
    }
    if (freshness_limit) {
        const auto now = m_context.clock->monotonic_now();
        const auto stored = m_state.cached->stored_at;
        // The monotonic clock keeps wall-clock changes out of this test. A snapshot that is too
        // old is refused here but stays in the cache.
        if (now >= stored &&
            std::chrono::duration_cast<std::chrono::seconds>(now - stored).count() >
                k_fresh_seconds) {
            return std::nullopt;
        }
    }
    // Stays empty if no client starts or the read fails; both then count as an unconfirmed
    // identity and clear the cache below.
    std::optional<ChatGptIdentity> live;
    if (auto client = client_check()) {
        auto auth = read_chatgpt_auth(**client, false);
        if (auth) {
            live = ChatGptIdentity{auth->account_id, auth->user_id};
        } else if (breaks_client(auth.error().kind)) {
            m_state.client.reset();
        }
    }
    const std::uint64_t now = unix_now();
    if (live && m_state.cached->identity && *live == *m_state.cached->identity) {
        // Changes go to a copy, so the stale warning does not pile up in the stored snapshot.
        engine::ProviderSnapshot copy = m_state.cached->snapshot;
        const std::uint64_t age = now > copy.collected_at ? now - copy.collected_at : 0;
        // A snapshot collected at 1000 is marked stale from 1091 on. This matters mainly for calls
        // without the freshness limit, which has otherwise turned such a snapshot away already.
        if (age >= k_stale_after_seconds) {
            if (copy.token_usage_status) {
                copy.token_usage_status->available = false;
            }
            copy.warnings.emplace_back(k_stale_warning);
        }
        return copy;
    }
    // Without a confirmed identity nothing collected for someone else may be served.
    m_state.cached.reset();
    // Clears the held identity too, so remembered usage and plan cannot reach the next account.
    update_account_identity(m_state, std::nullopt, std::nullopt, now);
    return std::nullopt;
}

// With force set the cached snapshot is not consulted at all. Apart from an unknown instance name,
// the paths below end in a snapshot, however little could be read.
engine::ProviderResult<engine::ProviderSnapshot>
CodexProvider::collect_codex_snapshot(const std::string& instance, bool force) {
    if (instance != "default") {
        return tl::unexpected(engine::ProviderError::unavailable("Codex instance " + instance +
                                                                 " was not discovered"));
    }
    if (!force) {
        if (auto cached = read_cached_codex_snapshot(true)) {
            return std::move(*cached);
        }
    }

    std::vector<std::string> warnings;
    Json account = nullptr;
    std::string account_source = "local_auth";
    bool usage_available = false;

    bool have_profile = false;
    if (auto client = client_check(); !client) {
        warnings.push_back("profile token usage: " +
                           engine::display_provider_error(client.error()));
    } else {
        auto collection = collect_profile_usage(**client, *m_context.profile_client);
        if (!collection) {
            // This may drop the client, which is why the rate-limit step asks client_check again
            // instead of reusing the pointer.
            auto error = request_failed(collection.error());
            warnings.push_back("profile token usage: " + engine::display_provider_error(error));
        } else {
            if (collection->profile_error) {
                warnings.push_back("profile token usage: " + *collection->profile_error);
            }
            if (collection->plan_error) {
                warnings.push_back(*collection->plan_error);
            }
            // The profile can fail while identity and plan are good. The identity is still updated
            // then, and usage remembered for the same account goes into the payload, marked as not
            // available.
            const Json* profile = std::get_if<Json>(&collection->profile);
            update_account_identity(m_state, collection->identity(),
                                    profile == nullptr ? std::nullopt : std::optional(*profile),
                                    unix_now());
            const std::string* plan = std::get_if<std::string>(&collection->plan);
            account = std::move(collection->account);
            // Follows the identity update, because a plan is remembered, and an old one reused,
            // only under the identity now held.
            record_plan_info(m_state, account,
                             plan == nullptr ? std::nullopt : std::optional(*plan), unix_now());
            account_source = "app_server";
            usage_available = profile != nullptr;
            have_profile = true;
        }
    }
    if (!have_profile) {
        // No answer means no confirmed identity, so remembered usage and plan are cleared before
        // the local login file is used.
        update_account_identity(m_state, std::nullopt, std::nullopt, unix_now());
        if (auto record = m_context.read_auth_file()) {
            account = std::move(*record);
            const Json* stored_plan = common::find_pointer(account, "/account/planType");
            if (stored_plan != nullptr && stored_plan->is_string()) {
                // The login file's own plan beats "unknown": keep it, marked as local.
                write_plan(account, *stored_plan, "local_auth", "current", nullptr);
            } else {
                // The identity was cleared just above, so this call ends in the "unknown" plan.
                record_plan_info(m_state, account, std::nullopt, unix_now());
            }
        }
    }

    Json rate_limits = nullptr;
    std::string rate_source = "unavailable";
    bool have_rates = false;
    if (auto client = client_check(); !client) {
        warnings.push_back("rate limits: " + engine::display_provider_error(client.error()));
    } else {
        auto answer = app_server_request(**client, "account/rateLimits/read", nullptr);
        if (answer) {
            rate_limits = std::move(*answer);
            rate_source = "app_server";
            have_rates = true;
        } else {
            auto error = request_failed(answer.error());
            warnings.push_back("rate limits: " + engine::display_provider_error(error));
        }
    }
    if (!have_rates) {
        // Session logs are read only when the app server gave no limits; if they have none either,
        // the source stays "unavailable".
        if (auto local = m_context.read_session_rate_limits()) {
            rate_limits = std::move(*local);
            rate_source = "local_sessions";
        }
    }

    // Needs the identity settled above and must run before rate_limits is moved into the payload.
    // If no limits were found, the null value just clears the remembered entries.
    apply_reset_credit_cache(m_state.reset_credits, m_state.identity, rate_limits, unix_now());

    Json payload = Json::object();
    payload["account"] = std::move(account);
    payload["accountSource"] = account_source;
    // Copied, not moved, since the state must keep the usage for a later refresh whose fetch
    // fails.
    payload["accountUsage"] = m_state.account_usage ? *m_state.account_usage : Json(nullptr);
    payload["accountUsageAvailable"] = usage_available;
    payload["accountUsageLastSuccessAt"] =
        m_state.account_usage_at ? Json(*m_state.account_usage_at) : Json(nullptr);
    payload["accountUsageSource"] = "profile_api";
    if (!warnings.empty()) {
        payload["codexError"] = join_warnings(warnings);
    }
    // Read once, after the requests, so the payload and the snapshot carry the same time.
    const std::uint64_t collected_at = unix_now();
    payload["collectedAt"] = collected_at;
    payload["rateLimits"] = std::move(rate_limits);
    payload["rateLimitsSource"] = rate_source;

    engine::ProviderSnapshot snapshot = build_codex_snapshot(payload, collected_at);
    // The payload is moved only now that the snapshot has been built from it. A result with
    // warnings is cached like any other, and stored_at uses the monotonic clock that the freshness
    // test reads.
    m_state.cached = CachedCodexSnapshot{snapshot, m_state.identity,
                                         m_context.clock->monotonic_now(), std::move(payload)};
    return snapshot;
}

} // namespace quenfold::codex
