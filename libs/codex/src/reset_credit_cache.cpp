/*
 * Keeps the detailed list of rate-limit reset credits alive between answers that carry only a
 * count. A call first drops remembered entries that no longer fit the identity, the count or the
 * age limit, then either stores a complete list from the answer or writes the remembered one back
 * into it. The answer is edited in place, and detailsStatus tells its reader which case applied.
 */
#include <quenfold/codex/quotas.hpp>
#include <quenfold/codex/reset_credit_cache.hpp>

#include "whole_number.hpp"

#include <algorithm>

namespace quenfold::codex {

namespace {
constexpr std::uint64_t k_max_age_seconds = 900;
}

void apply_reset_credit_cache(ResetCreditCache& cache,
                              const std::optional<ChatGptIdentity>& held_identity, Json& json,
                              std::uint64_t now) {
    // Two missing identities do not count as a match, so entries are never carried over without a
    // known owner.
    if (!held_identity || !cache.identity || *held_identity != *cache.identity) {
        cache.entries.reset();
    }
    cache.identity = held_identity;

    if (!json.is_object()) {
        cache.entries.reset();
        return;
    }
    auto rc_it = json.find("rateLimitResetCredits");
    if (rc_it == json.end() || !rc_it->is_object() || rc_it->empty()) {
        cache.entries.reset();
        return;
    }
    Json& rc = *rc_it;
    std::optional<std::uint64_t> count;
    if (auto it = rc.find("availableCount"); it != rc.end()) {
        count = detail::as_u64(*it);
    }
    if (!count || *count == 0) {
        cache.entries.reset();
        return;
    }
    const std::uint64_t n = *count;
    // A clock that stepped back gives age 0 instead of a huge unsigned difference.
    const std::uint64_t age = now > cache.observed_at ? now - cache.observed_at : 0;
    const bool valid = cache.entries && cache.available_count == n && age <= k_max_age_seconds;
    if (!valid) {
        cache.entries.reset();
    }

    auto credits = rc.find("credits");
    if (credits != rc.end() && credits->is_array()) {
        auto usable = filter_usable_reset_credits(*credits, now);
        // With availableCount 3 and 2 usable entries the list is "partial": it stays in the answer
        // but is not remembered.
        const bool complete = usable.size() == n;
        if (complete && cache.identity) {
            cache.entries = std::move(usable);
            cache.available_count = n;
            cache.observed_at = now;
        } else {
            cache.entries.reset();
        }
        rc["detailsStatus"] = complete ? "current" : "partial";
        rc["detailsObservedAt"] = now;
        return;
    }
    if (credits != rc.end() && !credits->is_null()) {
        cache.entries.reset();
        rc["detailsStatus"] = "unavailable";
        return;
    }
    // Usability depends on the time, so stored entries are tested again; one failure drops the
    // whole list, as the rest would no longer match the count.
    const bool still_usable =
        cache.entries && std::all_of(cache.entries->begin(), cache.entries->end(),
                                     [&](const Json& e) { return is_usable_reset_credit(e, now); });
    if (still_usable) {
        rc["credits"] = Json(*cache.entries);
        rc["detailsStatus"] = "cached";
        rc["detailsObservedAt"] = cache.observed_at;
    } else {
        cache.entries.reset();
        rc["detailsStatus"] = "unavailable";
    }
}

} // namespace quenfold::codex
