#pragma once
// The Codex provider's state, the usage payload each collection records, and the snapshot
// built from that payload.

#include <quenfold/codex/app_server.hpp>
#include <quenfold/codex/profile_usage.hpp>
#include <quenfold/codex/reset_credit_cache.hpp>
#include <quenfold/common/json.hpp>
#include <quenfold/engine/snapshot.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quenfold::codex {

using common::Json;

struct CachedCodexSnapshot {
    engine::ProviderSnapshot snapshot;
    std::optional<ChatGptIdentity> identity; // the provider's identity when it was stored
    std::chrono::steady_clock::time_point stored_at;
    Json payload; // the usage payload of the same collection
};

// Everything the Codex provider remembers between requests. Used only by the thread that
// holds the engine.
struct CodexProviderState {
    std::optional<ChatGptIdentity> identity; // of the latest collection
    std::optional<Json> account_usage;       // profile-usage JSON for identity
    std::optional<std::uint64_t> account_usage_at;
    std::optional<std::string> plan_type; // last plan the usage endpoint gave for identity
    std::optional<std::uint64_t> plan_observed_at;
    std::optional<CodexAppServerClient> client;
    std::optional<CachedCodexSnapshot> cached;
    ResetCreditCache reset_credits;
};

// Holds the given identity; a change or loss of identity forgets the account usage and the
// plan. The account usage is stored only together with an identity.
void update_account_identity(CodexProviderState& state,
                             const std::optional<ChatGptIdentity>& identity,
                             std::optional<Json> account_usage, std::uint64_t now);

// Remembers a plan for the held identity (reused for up to 900 s) and writes planType,
// planSource, planStatus and planObservedAt into account["account"].
void record_plan_info(CodexProviderState& state, Json& account,
                      const std::optional<std::string>& plan, std::uint64_t now);

// The Codex snapshot described by a usage payload, collected at collected_at.
engine::ProviderSnapshot build_codex_snapshot(const Json& payload, std::uint64_t collected_at);

} // namespace quenfold::codex
