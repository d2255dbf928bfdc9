/*
 * Defines the parameter records that engine methods read from JSON, each a plain struct paired
 * with a record_schema overload that maps JSON names to members. The overload is selected by its
 * std::type_identity argument, so reading code names just the record type. Schema entries follow
 * the order of the struct's members, and that order is also the array form's layout, so reordering
 * entries changes what array callers mean.
 */
#pragma once

#include <quenfold/common/record.hpp>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "quenfold/engine/notifications.hpp"

namespace quenfold::engine {

// Params records of the engine methods, read in object or array form (declared order).

struct InitializeParams {
    std::uint32_t protocol_version = 0;
    std::string client_name;
    std::string client_version;
};

inline auto record_schema(std::type_identity<InitializeParams>) {
    using R = InitializeParams;
    // In array form [1, "desktop", "2.0"] sets the protocol version, client name and client
    // version in that order.
    return common::record_schema<R>("InitializeParams",
                                    common::field("protocolVersion", &R::protocol_version),
                                    common::field_or_default("clientName", &R::client_name),
                                    common::field_or_default("clientVersion", &R::client_version));
}

struct SnapshotRefreshParams {
    std::vector<std::string> provider_ids;
    // The same default instance id appears in UsageHistoryParams; keep the two equal so both
    // methods address the same instance when none is given.
    std::string instance_id = "default";
    bool force = false;
};

inline auto record_schema(std::type_identity<SnapshotRefreshParams>) {
    using R = SnapshotRefreshParams;
    return common::record_schema<R>("SnapshotRefreshParams",
                                    common::field_or_default("providerIds", &R::provider_ids),
                                    common::field_or_default("instanceId", &R::instance_id),
                                    common::field_or_default("force", &R::force));
}

struct UsageHistoryParams {
    std::string provider_id;
    std::string instance_id = "default";
};

inline auto record_schema(std::type_identity<UsageHistoryParams>) {
    using R = UsageHistoryParams;
    return common::record_schema<R>("UsageHistoryParams",
                                    common::field("providerId", &R::provider_id),
                                    common::field_or_default("instanceId", &R::instance_id));
}

// The struct lives in the public header while its schema stays here, which keeps the record
// machinery out of that header.
inline auto record_schema(std::type_identity<SendNotificationParams>) {
    using R = SendNotificationParams;
    return common::record_schema<R>("SendNotificationParams",
                                    common::field("webhookUrl", &R::webhook_url),
                                    common::field_or_default("signatureVerificationEnabled",
                                                             &R::signature_verification_enabled),
                                    common::field_or_default("signingSecret", &R::signing_secret),
                                    common::field("text", &R::text));
}

} // namespace quenfold::engine
