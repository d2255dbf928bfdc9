/*
 * Writes the snapshot and descriptor types as JSON and reads daily token buckets back from it. The
 * record_schema overloads pair keys with member pointers and the record_enum overloads pair names
 * with enumerators; the generic writers in common do the walking, nested records included.
 * DataSource and TokenHistory have their own ValueWriter because their shape depends on their
 * kind. The write functions at the end are thin entries to those writers, while
 * read_daily_usage_buckets checks its input by hand and drops what does not fit.
 */
#include "quenfold/engine/snapshot.hpp"
#include "quenfold/engine/provider.hpp"

#include <quenfold/common/record.hpp>

#include <type_traits>

// Snapshot records as the engine writes them: keys in byte order, absent optional members and
// empty lists left out.

namespace quenfold::engine {

// The parameter is only a tag that carries the type. Its template argument ties the overload to
// this namespace for argument-dependent lookup, so it belongs beside the type in quenfold::engine,
// as do the other record_enum and record_schema overloads.
inline auto record_enum(std::type_identity<DataSource::Kind>) {
    using K = DataSource::Kind;
    return common::enum_variants<K>("DataSource", {{"provider_api", K::ProviderApi},
                                                   {"app_server", K::AppServer},
                                                   {"local_auth", K::LocalAuth},
                                                   {"local_sessions", K::LocalSessions},
                                                   {"client_otel", K::ClientOtel},
                                                   {"other", K::Other}});
}

inline auto record_enum(std::type_identity<DataScope>) {
    return common::enum_variants<DataScope>("DataScope", {{"account", DataScope::Account},
                                                          {"device", DataScope::Device},
                                                          {"workspace", DataScope::Workspace},
                                                          {"session", DataScope::Session}});
}

inline auto record_enum(std::type_identity<DataQuality>) {
    return common::enum_variants<DataQuality>("DataQuality",
                                              {{"authoritative", DataQuality::Authoritative},
                                               {"derived", DataQuality::Derived},
                                               {"estimated", DataQuality::Estimated}});
}

// These names end up as the "kind" member of a written history, so renaming one changes the output
// format.
inline auto record_enum(std::type_identity<TokenHistory::Kind>) {
    using K = TokenHistory::Kind;
    return common::enum_variants<K>("TokenHistory", {{"account_buckets", K::AccountBuckets},
                                                     {"local_sessions", K::LocalSessions},
                                                     {"collected_from", K::CollectedFrom},
                                                     {"unavailable", K::Unavailable}});
}

} // namespace quenfold::engine

namespace quenfold::common {

// The unit kinds print as their names, Other as {"other": text}.
template <> struct ValueWriter<engine::DataSource> {
    // The kind's name is written first because it serves both shapes: alone it is the whole value,
    // and for Other it becomes the key. A source of kind Other with the text "claude_status_line"
    // gives {"other":"claude_status_line"}, and an empty text still gives an object.
    template <class J> static J write(const engine::DataSource& source) {
        J name = write_value<J>(source.kind);
        if (source.kind != engine::DataSource::Kind::Other) {
            return name;
        }
        J out = J::object();
        out[name.template get<std::string>()] = source.other;
        return out;
    }
};

// Tagged by "kind", with only the members of that kind.
template <> struct ValueWriter<engine::TokenHistory> {
    // The kind decides what is written, not which members happen to be set. A CollectedFrom
    // history that also holds an earliest date and 30 retention days prints only its kind and
    // started_at.
    template <class J> static J write(const engine::TokenHistory& history) {
        using K = engine::TokenHistory::Kind;
        J out = J::object();
        out["kind"] = write_value<J>(history.kind);
        // Both conditions matter: the kind must allow the date, and the optional must hold one
        // before it is dereferenced.
        if ((history.kind == K::AccountBuckets || history.kind == K::LocalSessions) &&
            history.earliest_date) {
            out["earliest_date"] = *history.earliest_date;
        }
        if (history.kind == K::LocalSessions && history.retention_days) {
            out["retention_days"] = *history.retention_days;
        }
        // started_at is written without a presence test, so a value of 0 still appears.
        if (history.kind == K::CollectedFrom) {
            out["started_at"] = history.started_at;
        }
        return out;
    }
};

} // namespace quenfold::common

namespace quenfold::engine {

// One template serves each observed section, since the value is written by whatever writer its own
// type has: a record for AccountInfo, an array for a vector of QuotaWindow.
template <class T> auto record_schema(std::type_identity<ObservedValue<T>>) {
    using R = ObservedValue<T>;
    return common::record_schema<R>("ObservedValue", common::field("value", &R::value),
                                    common::field("provenance", &R::provenance));
}

inline auto record_schema(std::type_identity<Provenance>) {
    using R = Provenance;
    return common::record_schema<R>(
        "Provenance", common::field("source", &R::source), common::field("scope", &R::scope),
        common::field("quality", &R::quality), common::field("observedAt", &R::observed_at));
}

// Each member is optional, so an account with nothing set is written as an empty object rather
// than left out; leaving it out is decided by the optional that holds it.
inline auto record_schema(std::type_identity<AccountInfo>) {
    using R = AccountInfo;
    using common::field;
    return common::record_schema<R>(
        "AccountInfo", field("accountId", &R::account_id).skip_if_none(),
        field("userId", &R::user_id).skip_if_none(),
        field("accountType", &R::account_type).skip_if_none(),
        field("email", &R::email).skip_if_none(), field("planType", &R::plan_type).skip_if_none(),
        field("planSource", &R::plan_source).skip_if_none(),
        field("planStatus", &R::plan_status).skip_if_none(),
        field("planObservedAt", &R::plan_observed_at).skip_if_none());
}

// skip_if_none looks at the optional, not at the number inside. A percentage that is set to NaN or
// infinity therefore stays in the output and prints as null, while an unset one has no key at all.
inline auto record_schema(std::type_identity<QuotaWindow>) {
    using R = QuotaWindow;
    using common::field;
    return common::record_schema<R>("QuotaWindow", field("id", &R::id), field("role", &R::role),
                                    field("displayTitle", &R::display_title).skip_if_none(),
                                    field("usedPercent", &R::used_percent).skip_if_none(),
                                    field("remainingPercent", &R::remaining_percent).skip_if_none(),
                                    field("resetsAt", &R::resets_at).skip_if_none(),
                                    field("durationMinutes", &R::duration_minutes).skip_if_none());
}

inline auto record_schema(std::type_identity<DailyTokenBucket>) {
    using R = DailyTokenBucket;
    return common::record_schema<R>("DailyTokenBucket", common::field("startDate", &R::start_date),
                                    common::field("tokens", &R::tokens));
}

// daily is not marked skip_if_empty, unlike the lists in CreditsInfo and ProviderSnapshot, so a
// usage without buckets still prints "daily":[]. history is likewise written each time.
inline auto record_schema(std::type_identity<TokenUsage>) {
    using R = TokenUsage;
    using common::field;
    return common::record_schema<R>("TokenUsage", field("lifetime", &R::lifetime).skip_if_none(),
                                    field("peakDaily", &R::peak_daily).skip_if_none(),
                                    field("daily", &R::daily), field("history", &R::history));
}

inline auto record_schema(std::type_identity<TokenUsageStatus>) {
    using R = TokenUsageStatus;
    return common::record_schema<R>(
        "TokenUsageStatus", common::field("available", &R::available),
        common::field("lastSuccessAt", &R::last_success_at).skip_if_none());
}

// expiresAt and neverExpires are independent here; when both are set, both are written.
inline auto record_schema(std::type_identity<ResetCredit>) {
    using R = ResetCredit;
    using common::field;
    return common::record_schema<R>("ResetCredit", field("title", &R::title).skip_if_none(),
                                    field("description", &R::description).skip_if_none(),
                                    field("expiresAt", &R::expires_at).skip_if_none(),
                                    field("neverExpires", &R::never_expires).skip_if_none(),
                                    field("resetType", &R::reset_type).skip_if_none(),
                                    field("status", &R::status).skip_if_none());
}

// An explicit false in a flag such as unlimited is written, as only an unset optional is skipped.
// resetCredits is a plain list, so emptiness is its only sign of absence.
inline auto record_schema(std::type_identity<CreditsInfo>) {
    using R = CreditsInfo;
    using common::field;
    return common::record_schema<R>(
        "CreditsInfo", field("balance", &R::balance).skip_if_none(),
        field("available", &R::available).skip_if_none(),
        field("unlimited", &R::unlimited).skip_if_none(),
        field("resetAvailable", &R::reset_available).skip_if_none(),
        common::field_or_default("resetCredits", &R::reset_credits).skip_if_empty(),
        field("resetCreditDetailsStatus", &R::reset_credit_details_status).skip_if_none(),
        field("resetCreditDetailsObservedAt", &R::reset_credit_details_observed_at).skip_if_none());
}

// The first four fields are written unconditionally and form the smallest snapshot. A section that
// is set but holds an empty list, such as quotas with no windows, is still written, because the
// skip tests only the outer optional.
inline auto record_schema(std::type_identity<ProviderSnapshot>) {
    using R = ProviderSnapshot;
    using common::field;
    return common::record_schema<R>(
        "ProviderSnapshot", field("providerId", &R::provider_id),
        field("instanceId", &R::instance_id), field("displayName", &R::display_name),
        field("collectedAt", &R::collected_at), field("account", &R::account).skip_if_none(),
        field("quotas", &R::quotas).skip_if_none(),
        field("tokenUsage", &R::token_usage).skip_if_none(),
        field("tokenUsageStatus", &R::token_usage_status).skip_if_none(),
        field("credits", &R::credits).skip_if_none(),
        common::field_or_default("warnings", &R::warnings).skip_if_empty());
}

inline auto record_schema(std::type_identity<ProviderInstance>) {
    using R = ProviderInstance;
    using common::field;
    return common::record_schema<R>(
        "ProviderInstance", field("id", &R::id), field("displayName", &R::display_name),
        field("available", &R::available), field("detail", &R::detail).skip_if_none());
}

// capabilities and instances have no skip, so a reader finds both arrays even when they are empty.
inline auto record_schema(std::type_identity<ProviderDescriptor>) {
    using R = ProviderDescriptor;
    using common::field;
    return common::record_schema<R>(
        "ProviderDescriptor", field("id", &R::id), field("displayName", &R::display_name),
        field("available", &R::available), field("capabilities", &R::capabilities),
        field("instances", &R::instances));
}

// Goes through write_value because DataSource has a ValueWriter and no schema; the result is a
// string or an object depending on the kind.
Json write_data_source(const DataSource& source) {
    return common::write_value(source);
}

// Adds to the caller's object instead of returning a value: other members stay, and an existing
// "provenance" is replaced.
void write_provenance(const Provenance& provenance, Json& object) {
    object["provenance"] = common::write_record(provenance);
}

Json write_account_info(const AccountInfo& account) {
    return common::write_record(account);
}

Json write_quota_window(const QuotaWindow& window) {
    return common::write_record(window);
}

Json write_token_history(const TokenHistory& history) {
    return common::write_value(history);
}

Json write_token_usage(const TokenUsage& usage) {
    return common::write_record(usage);
}

Json write_credits(const CreditsInfo& credits) {
    return common::write_record(credits);
}

// Takes the optional itself, so an absent account becomes JSON null here, whereas
// write_provider_snapshot leaves the key out.
Json write_account_section(const std::optional<ObservedValue<AccountInfo>>& account) {
    return common::write_value(account);
}

// Not optional, unlike the account section, so the caller must already hold a value.
Json write_token_usage_section(const ObservedValue<TokenUsage>& usage) {
    return common::write_record(usage);
}

Json write_token_usage_status(const std::optional<TokenUsageStatus>& status) {
    return common::write_value(status);
}

Json write_provider_snapshot(const ProviderSnapshot& snapshot) {
    return common::write_record(snapshot);
}

// A non-array gives an empty result, and an unusable element is skipped without affecting its
// neighbours. Input order and repeated dates are kept, and the date is taken as any string without
// a check of its format.
std::vector<DailyTokenBucket> read_daily_usage_buckets(const Json& array) {
    std::vector<DailyTokenBucket> out;
    if (!array.is_array()) {
        return out;
    }
    for (const auto& element : array) {
        if (!element.is_object()) {
            continue;
        }
        auto date = element.find("startDate");
        auto tokens = element.find("tokens");
        // The end checks come before any use of the iterators. Only the presence of tokens is
        // settled here; its type is sorted out below.
        if (date == element.end() || !date->is_string() || tokens == element.end()) {
            continue;
        }
        std::uint64_t count = 0;
        // Unsigned values are read directly to keep the full 64-bit range: 18446744073709551615
        // would not fit the signed branch.
        if (tokens->is_number_unsigned()) {
            count = tokens->get<std::uint64_t>();
        } else if (tokens->is_number_integer() && tokens->get<std::int64_t>() >= 0) {
            // Reached for a signed integer, as a Json built in code from an int can hold. The test
            // for zero or more has passed, so the cast keeps the value.
            count = static_cast<std::uint64_t>(tokens->get<std::int64_t>());
        } else {
            // Negative numbers and non-numbers land here, and so does anything stored as floating
            // point: 12.0 is dropped although it is whole, and so is 18446744073709551616, which
            // is too large for an integer and is parsed as a double.
            continue;
        }
        out.push_back({date->get<std::string>(), count});
    }
    return out;
}

Json write_provider_descriptor(const ProviderDescriptor& descriptor) {
    return common::write_record(descriptor);
}

} // namespace quenfold::engine
