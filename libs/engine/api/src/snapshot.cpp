#include "quenfold/engine/snapshot.hpp"
#include "quenfold/engine/provider.hpp"

#include <cmath>

namespace quenfold::engine {

namespace {

// Non-finite floats have no JSON form; they are written as null.
Json finite_or_null(double value) {
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

template <class T> void put(Json& object, const char* key, const std::optional<T>& value) {
    if (value) {
        object[key] = *value;
    }
}

void put_float(Json& object, const char* key, const std::optional<double>& value) {
    if (value) {
        object[key] = finite_or_null(*value);
    }
}

const char* scope_text(DataScope scope) {
    switch (scope) {
    case DataScope::Account:
        return "account";
    case DataScope::Device:
        return "device";
    case DataScope::Workspace:
        return "workspace";
    case DataScope::Session:
        return "session";
    }
    return "account";
}

const char* quality_text(DataQuality quality) {
    switch (quality) {
    case DataQuality::Authoritative:
        return "authoritative";
    case DataQuality::Derived:
        return "derived";
    case DataQuality::Estimated:
        return "estimated";
    }
    return "authoritative";
}

Json write_reset_credit(const ResetCredit& credit) {
    Json out = Json::object();
    put(out, "title", credit.title);
    put(out, "description", credit.description);
    put(out, "expiresAt", credit.expires_at);
    put(out, "neverExpires", credit.never_expires);
    put(out, "resetType", credit.reset_type);
    put(out, "status", credit.status);
    return out;
}

template <class T> Json section(const ObservedValue<T>& observed, Json value) {
    Json out = Json::object();
    out["value"] = std::move(value);
    write_provenance(observed.provenance, out);
    return out;
}

} // namespace

Json write_data_source(const DataSource& source) {
    switch (source.kind) {
    case DataSource::Kind::ProviderApi:
        return "provider_api";
    case DataSource::Kind::AppServer:
        return "app_server";
    case DataSource::Kind::LocalAuth:
        return "local_auth";
    case DataSource::Kind::LocalSessions:
        return "local_sessions";
    case DataSource::Kind::ClientOtel:
        return "client_otel";
    case DataSource::Kind::Other:
        return Json{{"other", source.other}};
    }
    return nullptr;
}

void write_provenance(const Provenance& provenance, Json& object) {
    object["provenance"] = Json{{"source", write_data_source(provenance.source)},
                                {"scope", scope_text(provenance.scope)},
                                {"quality", quality_text(provenance.quality)},
                                {"observedAt", provenance.observed_at}};
}

Json write_account_info(const AccountInfo& account) {
    Json out = Json::object();
    put(out, "accountId", account.account_id);
    put(out, "userId", account.user_id);
    put(out, "accountType", account.account_type);
    put(out, "email", account.email);
    put(out, "planType", account.plan_type);
    put(out, "planSource", account.plan_source);
    put(out, "planStatus", account.plan_status);
    put(out, "planObservedAt", account.plan_observed_at);
    return out;
}

Json write_quota_window(const QuotaWindow& window) {
    Json out = Json::object();
    out["id"] = window.id;
    out["role"] = window.role;
    put(out, "displayTitle", window.display_title);
    put_float(out, "usedPercent", window.used_percent);
    put_float(out, "remainingPercent", window.remaining_percent);
    put(out, "resetsAt", window.resets_at);
    put(out, "durationMinutes", window.duration_minutes);
    return out;
}

Json write_token_history(const TokenHistory& history) {
    Json out = Json::object();
    switch (history.kind) {
    case TokenHistory::Kind::AccountBuckets:
        out["kind"] = "account_buckets";
        put(out, "earliest_date", history.earliest_date);
        break;
    case TokenHistory::Kind::LocalSessions:
        out["kind"] = "local_sessions";
        put(out, "earliest_date", history.earliest_date);
        put(out, "retention_days", history.retention_days);
        break;
    case TokenHistory::Kind::CollectedFrom:
        out["kind"] = "collected_from";
        out["started_at"] = history.started_at;
        break;
    case TokenHistory::Kind::Unavailable:
        out["kind"] = "unavailable";
        break;
    }
    return out;
}

Json write_token_usage(const TokenUsage& usage) {
    Json out = Json::object();
    put(out, "lifetime", usage.lifetime);
    put(out, "peakDaily", usage.peak_daily);
    Json daily = Json::array();
    for (const auto& bucket : usage.daily) {
        daily.push_back(Json{{"startDate", bucket.start_date}, {"tokens", bucket.tokens}});
    }
    out["daily"] = std::move(daily);
    out["history"] = write_token_history(usage.history);
    return out;
}

Json write_credits(const CreditsInfo& credits) {
    Json out = Json::object();
    put_float(out, "balance", credits.balance);
    put(out, "available", credits.available);
    put(out, "unlimited", credits.unlimited);
    put(out, "resetAvailable", credits.reset_available);
    if (!credits.reset_credits.empty()) {
        Json list = Json::array();
        for (const auto& credit : credits.reset_credits) {
            list.push_back(write_reset_credit(credit));
        }
        out["resetCredits"] = std::move(list);
    }
    put(out, "resetCreditDetailsStatus", credits.reset_credit_details_status);
    put(out, "resetCreditDetailsObservedAt", credits.reset_credit_details_observed_at);
    return out;
}

Json write_account_section(const std::optional<ObservedValue<AccountInfo>>& account) {
    if (!account) {
        return nullptr;
    }
    return section(*account, write_account_info(account->value));
}

Json write_token_usage_section(const ObservedValue<TokenUsage>& usage) {
    return section(usage, write_token_usage(usage.value));
}

Json write_token_usage_status(const std::optional<TokenUsageStatus>& status) {
    if (!status) {
        return nullptr;
    }
    Json out = Json::object();
    out["available"] = status->available;
    put(out, "lastSuccessAt", status->last_success_at);
    return out;
}

Json write_provider_snapshot(const ProviderSnapshot& snapshot) {
    Json out = Json::object();
    out["providerId"] = snapshot.provider_id;
    out["instanceId"] = snapshot.instance_id;
    out["displayName"] = snapshot.display_name;
    out["collectedAt"] = snapshot.collected_at;
    if (snapshot.account) {
        out["account"] = write_account_section(snapshot.account);
    }
    if (snapshot.quotas) {
        Json windows = Json::array();
        for (const auto& window : snapshot.quotas->value) {
            windows.push_back(write_quota_window(window));
        }
        out["quotas"] = section(*snapshot.quotas, std::move(windows));
    }
    if (snapshot.token_usage) {
        out["tokenUsage"] = write_token_usage_section(*snapshot.token_usage);
    }
    if (snapshot.token_usage_status) {
        out["tokenUsageStatus"] = write_token_usage_status(snapshot.token_usage_status);
    }
    if (snapshot.credits) {
        out["credits"] = section(*snapshot.credits, write_credits(snapshot.credits->value));
    }
    if (!snapshot.warnings.empty()) {
        out["warnings"] = snapshot.warnings;
    }
    return out;
}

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
        if (date == element.end() || !date->is_string() || tokens == element.end()) {
            continue;
        }
        std::uint64_t count = 0;
        if (tokens->is_number_unsigned()) {
            count = tokens->get<std::uint64_t>();
        } else if (tokens->is_number_integer() && tokens->get<std::int64_t>() >= 0) {
            count = static_cast<std::uint64_t>(tokens->get<std::int64_t>());
        } else {
            continue;
        }
        out.push_back({date->get<std::string>(), count});
    }
    return out;
}

Json write_provider_descriptor(const ProviderDescriptor& descriptor) {
    Json instances = Json::array();
    for (const auto& instance : descriptor.instances) {
        Json item = Json::object();
        item["id"] = instance.id;
        item["displayName"] = instance.display_name;
        item["available"] = instance.available;
        put(item, "detail", instance.detail);
        instances.push_back(std::move(item));
    }
    Json out = Json::object();
    out["id"] = descriptor.id;
    out["displayName"] = descriptor.display_name;
    out["available"] = descriptor.available;
    out["capabilities"] = descriptor.capabilities;
    out["instances"] = std::move(instances);
    return out;
}

} // namespace quenfold::engine
