#pragma once
// Remembers the last complete reset-credit details of one ChatGPT identity, so that a later
// rate-limit answer that only carries the count can still show them for up to 900 s.

#include <quenfold/codex/profile_usage.hpp>
#include <quenfold/common/json.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace quenfold::codex {

using common::Json;

struct ResetCreditCache {
    std::optional<ChatGptIdentity> identity;
    // Usable entries of the last answer whose details matched its count; none when nothing
    // is remembered. available_count and observed_at only mean something while present.
    std::optional<std::vector<common::Json>> entries;
    std::uint64_t available_count = 0;
    std::uint64_t observed_at = 0;
};

// Reconciles rate_limits["rateLimitResetCredits"] with the cache and marks it with
// "detailsStatus" ("current", "partial", "cached", "unavailable"), "detailsObservedAt" and,
// for "cached", the remembered "credits". held_identity is the provider's identity of this
// collection. Never fails.
void apply_reset_credit_cache(ResetCreditCache& cache,
                              const std::optional<ChatGptIdentity>& held_identity,
                              common::Json& rate_limits, std::uint64_t now);

} // namespace quenfold::codex
