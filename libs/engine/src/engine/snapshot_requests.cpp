/*
 * Answers snapshot and history requests by asking the engine's providers and shaping what they
 * return as JSON. Both functions decode the params first and stop with invalid_params before a
 * provider is asked. A batch request lists a provider's failure beside the successes, while a
 * history request concerns one provider and so fails as a whole.
 */
#include "quenfold/engine/engine.hpp"

#include <quenfold/common/record.hpp>

#include "params.hpp"

namespace quenfold::engine {

common::Result<Json, EngineError> read_provider_snapshots(UsageEngine& engine, const Json& params,
                                                          bool read) {
    auto parsed = common::read_record<SnapshotRefreshParams>(params);
    if (!parsed) {
        return common::unexpected(EngineError{"invalid_params", std::move(parsed.error())});
    }
    std::vector<std::string> ids = std::move(parsed->provider_ids);
    // Availability filters just this default selection. Ids named by the caller are asked as
    // given, so an unavailable provider yields an error entry and a duplicate is asked twice.
    if (ids.empty()) {
        for (auto& descriptor : engine.list_provider_descriptors()) {
            if (descriptor.available) {
                ids.push_back(std::move(descriptor.id));
            }
        }
    }
    const std::string instance =
        parsed->instance_id.empty() ? std::string(k_default_instance_id) : parsed->instance_id;

    Json snapshots = Json::array();
    Json errors = Json::array();
    for (const auto& id : ids) {
        // The read flag wins over force: a read with force set to true still goes to
        // cached_snapshot.
        auto snapshot = read            ? engine.cached_snapshot(id, instance)
                        : parsed->force ? engine.refresh(id, instance)
                                        : engine.snapshot(id, instance);
        if (snapshot) {
            snapshots.push_back(write_provider_snapshot(*snapshot));
        } else {
            const auto& error = snapshot.error();
            errors.push_back(Json{{"providerId", id},
                                  {"instanceId", instance},
                                  {"code", provider_error_code(error.kind)},
                                  {"retryable", provider_error_retryable(error.kind)},
                                  {"message", display_provider_error(error)}});
        }
    }
    return Json{{"snapshots", std::move(snapshots)}, {"errors", std::move(errors)}};
}

common::Result<Json, EngineError> read_usage_history(UsageEngine& engine, const Json& params) {
    auto parsed = common::read_record<UsageHistoryParams>(params);
    if (!parsed) {
        return common::unexpected(EngineError{"invalid_params", std::move(parsed.error())});
    }
    // The instance id goes through unchanged here, so an empty one is not replaced by the default
    // as it is in read_provider_snapshots.
    auto snapshot = engine.cached_snapshot(parsed->provider_id, parsed->instance_id);
    if (!snapshot) {
        return common::unexpected(to_engine_error(snapshot.error()));
    }
    // Must come before the reply is built, which dereferences token_usage.
    if (!snapshot->token_usage) {
        return common::unexpected(EngineError{
            "capability_unsupported", parsed->provider_id + " does not provide token history"});
    }
    return Json{{"providerId", snapshot->provider_id},
                {"instanceId", snapshot->instance_id},
                {"displayName", snapshot->display_name},
                {"tokenUsage", write_token_usage_section(*snapshot->token_usage)},
                {"account", write_account_section(snapshot->account)},
                {"tokenUsageStatus", write_token_usage_status(snapshot->token_usage_status)}};
}

} // namespace quenfold::engine
