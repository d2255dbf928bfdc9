#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenfold::engine {

using Json = nlohmann::json;

// Where a section's value came from. The five fixed kinds print as strings; Other prints as
// {"other": text}.
struct DataSource {
    enum class Kind { ProviderApi, AppServer, LocalAuth, LocalSessions, ClientOtel, Other };
    Kind kind = Kind::ProviderApi;
    std::string other; // only for Kind::Other

    static DataSource provider_api() { return {Kind::ProviderApi, {}}; }
    static DataSource app_server() { return {Kind::AppServer, {}}; }
    static DataSource local_auth() { return {Kind::LocalAuth, {}}; }
    static DataSource local_sessions() { return {Kind::LocalSessions, {}}; }
    static DataSource client_otel() { return {Kind::ClientOtel, {}}; }
    static DataSource other_source(std::string text) { return {Kind::Other, std::move(text)}; }

    friend bool operator==(const DataSource&, const DataSource&) = default;
};

enum class DataScope { Account, Device, Workspace, Session };
enum class DataQuality { Authoritative, Derived, Estimated };

struct Provenance {
    DataSource source;
    DataScope scope = DataScope::Account;
    DataQuality quality = DataQuality::Authoritative;
    std::uint64_t observed_at = 0; // Unix seconds

    friend bool operator==(const Provenance&, const Provenance&) = default;
};

// A section's content with where it came from; prints as {"provenance", "value"}.
template <class T> struct ObservedValue {
    T value;
    Provenance provenance;

    friend bool operator==(const ObservedValue&, const ObservedValue&) = default;
};

struct AccountInfo {
    std::optional<std::string> account_id;
    std::optional<std::string> user_id;
    std::optional<std::string> account_type;
    std::optional<std::string> email;
    std::optional<std::string> plan_type;
    std::optional<std::string> plan_source;
    std::optional<std::string> plan_status;
    std::optional<std::uint64_t> plan_observed_at;

    friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

struct QuotaWindow {
    std::string id;
    std::string role; // "primary" or "secondary"
    std::optional<std::string> display_title;
    std::optional<double> used_percent;
    std::optional<double> remaining_percent;
    std::optional<std::uint64_t> resets_at;
    std::optional<std::uint64_t> duration_minutes;

    bool operator==(const QuotaWindow&) const = default;
};

struct DailyTokenBucket {
    std::string start_date; // ISO day key
    std::uint64_t tokens = 0;

    friend bool operator==(const DailyTokenBucket&, const DailyTokenBucket&) = default;
};

// What kind of history a daily list is. Fields other than those of the kind are ignored.
struct TokenHistory {
    enum class Kind { AccountBuckets, LocalSessions, CollectedFrom, Unavailable };
    Kind kind = Kind::Unavailable;
    std::optional<std::string> earliest_date;    // AccountBuckets, LocalSessions
    std::optional<std::uint32_t> retention_days; // LocalSessions
    std::uint64_t started_at = 0;                // CollectedFrom

    static TokenHistory account_buckets(std::optional<std::string> earliest) {
        return {Kind::AccountBuckets, std::move(earliest), std::nullopt, 0};
    }
    static TokenHistory local_sessions(std::optional<std::string> earliest,
                                       std::optional<std::uint32_t> retention) {
        return {Kind::LocalSessions, std::move(earliest), retention, 0};
    }
    static TokenHistory collected_from(std::uint64_t started) {
        return {Kind::CollectedFrom, std::nullopt, std::nullopt, started};
    }
    static TokenHistory unavailable() { return {}; }

    friend bool operator==(const TokenHistory&, const TokenHistory&) = default;
};

struct TokenUsage {
    std::optional<std::uint64_t> lifetime;
    std::optional<std::uint64_t> peak_daily;
    std::vector<DailyTokenBucket> daily;
    TokenHistory history;

    friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

struct TokenUsageStatus {
    bool available = false;
    std::optional<std::uint64_t> last_success_at;

    friend bool operator==(const TokenUsageStatus&, const TokenUsageStatus&) = default;
};

struct ResetCredit {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::uint64_t> expires_at;
    std::optional<bool> never_expires;
    std::optional<std::string> reset_type;
    std::optional<std::string> status;

    friend bool operator==(const ResetCredit&, const ResetCredit&) = default;
};

struct CreditsInfo {
    std::optional<double> balance;
    std::optional<bool> available;
    std::optional<bool> unlimited;
    std::optional<std::uint64_t> reset_available;
    std::vector<ResetCredit> reset_credits;
    std::optional<std::string> reset_credit_details_status;
    std::optional<std::uint64_t> reset_credit_details_observed_at;

    bool operator==(const CreditsInfo&) const = default;
};

// What a provider found for one instance at one moment. A plain value: copies own everything.
struct ProviderSnapshot {
    std::string provider_id;
    std::string instance_id;
    std::string display_name;
    std::uint64_t collected_at = 0; // Unix seconds
    std::optional<ObservedValue<AccountInfo>> account;
    std::optional<ObservedValue<std::vector<QuotaWindow>>> quotas;
    std::optional<ObservedValue<TokenUsage>> token_usage;
    std::optional<TokenUsageStatus> token_usage_status;
    std::optional<ObservedValue<CreditsInfo>> credits;
    std::vector<std::string> warnings;

    bool operator==(const ProviderSnapshot&) const = default;
};

// JSON writers. Objects come out with keys in byte order (nlohmann::json's map); absent
// optional members are left out; percentages and balances stay floating point and a value that
// is not finite is written as null. Texts are stored as given: dump with a lossy UTF-8 handler.
Json write_provider_snapshot(const ProviderSnapshot& snapshot);
Json write_account_section(
    const std::optional<ObservedValue<AccountInfo>>& section); // null when absent
Json write_token_usage_section(const ObservedValue<TokenUsage>& section);
Json write_token_usage_status(const std::optional<TokenUsageStatus>& status); // null when absent
void write_provenance(const Provenance& provenance, Json& object);

// Individual records, for callers that build their own documents.
Json write_data_source(const DataSource& source);
Json write_quota_window(const QuotaWindow& window);
Json write_token_usage(const TokenUsage& usage);
Json write_token_history(const TokenHistory& history);
Json write_credits(const CreditsInfo& credits);
Json write_account_info(const AccountInfo& account);

// (startDate, tokens) pairs from a JSON array, in array order. Elements that are not objects,
// lack a string "startDate" or an integer "tokens" in 0..2^64-1 are skipped (12.0 included).
// A value that is not an array yields nothing.
std::vector<DailyTokenBucket> read_daily_usage_buckets(const Json& array);

} // namespace quenfold::engine
