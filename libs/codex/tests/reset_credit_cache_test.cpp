/*
 * Checks how apply_reset_credit_cache marks an answer in place and what it remembers between
 * calls. A test usually sends an answer with a full credits list and then, with the same cache,
 * one that has only a count. It then looks at the detailsStatus written into the answer and at
 * whether cache.entries still holds anything. Remembered details fill in only for the same
 * identity and count, and only for a limited time.
 */
#include <quenfold/codex/reset_credit_cache.hpp>

#include <gtest/gtest.h>

using quenfold::codex::Json;
using namespace quenfold::codex;

namespace {

constexpr std::uint64_t k_t0 = 1'800'000'000;
const ChatGptIdentity k_alice{"acct-1", "user-a"};
// Differs from k_alice in the second member alone, so matching on the first member only would
// break the "other user" case.
const ChatGptIdentity k_bob{"acct-1", "user-b"};

// The dated entry lasts 5000 seconds past k_t0, well beyond the 900-second limit, so in the tests
// using this list age is what matters, not expiry.
const char* k_two_usable =
    R"([{"title":"a","expiresAt":null},{"title":"b","expiresAt":1800005000}])";

// The second entry expires 500 seconds after k_t0. A lookup at 600 seconds is still young enough,
// so the expiry alone causes the drop.
const char* k_expiring = R"([{"expiresAt":null},{"expiresAt":1800000500}])";

Json answer(const std::string& reset_credits) {
    return Json::parse(R"({"rateLimits":{"limitId":"codex"},"rateLimitResetCredits":)" +
                       reset_credits + "}");
}

// A null credits pointer leaves the member out altogether, which is how an answer with only a
// count looks.
Json answer_with(std::uint64_t count, const char* credits) {
    std::string rc = R"({"availableCount":)" + std::to_string(count);
    if (credits != nullptr) {
        rc += R"(,"credits":)" + std::string(credits);
    }
    return answer(rc + "}");
}

// The reference points into the argument, so that object must outlive it.
const Json& marks(const Json& json) {
    return json.at("rateLimitResetCredits");
}

} // namespace

TEST(ResetCreditCache, CompleteDetailsAreServedWhileValid) {
    ResetCreditCache cache;
    Json first = answer_with(2, k_two_usable);
    apply_reset_credit_cache(cache, k_alice, first, k_t0);
    EXPECT_EQ(marks(first).at("detailsStatus"), "current");
    EXPECT_EQ(marks(first).at("detailsObservedAt"), k_t0);

    Json second = answer_with(2, nullptr);
    // 900 seconds is still inside the limit. The observed time stays at k_t0, when the details
    // arrived, and does not move to the time of this call.
    apply_reset_credit_cache(cache, k_alice, second, k_t0 + 900);
    EXPECT_EQ(marks(second).dump(),
              R"({"availableCount":2,"credits":)" + Json::parse(k_two_usable).dump() +
                  R"(,"detailsObservedAt":1800000000,"detailsStatus":"cached"})");

    // Past 900 s the entries are dropped for good.
    Json late = answer_with(2, nullptr);
    apply_reset_credit_cache(cache, k_alice, late, k_t0 + 901);
    EXPECT_EQ(marks(late).dump(), R"({"availableCount":2,"detailsStatus":"unavailable"})");
    EXPECT_FALSE(cache.entries.has_value());
}

TEST(ResetCreditCache, RememberedEntriesAreDroppedWhenTheyNoLongerFit) {
    struct Case {
        const char* name;
        const char* first_credits;
        std::optional<ChatGptIdentity> second_identity;
        Json second;
        std::uint64_t second_at;
    };
    // Each row breaks one condition for reuse, and the others still hold.
    const Case cases[] = {
        {"an entry expired", k_expiring, k_alice, answer_with(2, nullptr), k_t0 + 600},
        {"count changed", k_two_usable, k_alice, answer_with(3, nullptr), k_t0 + 1},
        {"other user", k_two_usable, k_bob, answer_with(2, nullptr), k_t0 + 1},
        {"identity lost", k_two_usable, std::nullopt, answer_with(2, nullptr), k_t0 + 1},
        {"credits not a list", k_two_usable, k_alice, answer_with(2, R"("two")"), k_t0 + 1},
    };
    for (const auto& c : cases) {
        ResetCreditCache cache;
        Json first = answer_with(2, c.first_credits);
        apply_reset_credit_cache(cache, k_alice, first, k_t0);
        // Shows that the first answer was remembered; without it, "unavailable" below could hold
        // for the wrong reason.
        ASSERT_TRUE(cache.entries.has_value()) << c.name;
        Json second = c.second;
        apply_reset_credit_cache(cache, c.second_identity, second, c.second_at);
        EXPECT_EQ(marks(second).at("detailsStatus"), "unavailable") << c.name;
        EXPECT_FALSE(marks(second).contains("detailsObservedAt")) << c.name;
        EXPECT_FALSE(cache.entries.has_value()) << c.name;
    }
}

TEST(ResetCreditCache, PartialAndAnonymousAnswersAreNotRemembered) {
    ResetCreditCache cache;
    // The list has as many entries as the count of 3, but the used one does not count as usable,
    // leaving two: partial.
    const char* three =
        R"([{"expiresAt":null},{"expiresAt":null},{"status":"used","expiresAt":null}])";
    Json partial = answer_with(3, three);
    apply_reset_credit_cache(cache, k_alice, partial, k_t0);
    EXPECT_EQ(marks(partial).at("detailsStatus"), "partial");
    EXPECT_EQ(marks(partial).at("detailsObservedAt"), k_t0);
    EXPECT_EQ(marks(partial).at("credits").size(), 3u); // the answer's own list is untouched
    EXPECT_FALSE(cache.entries.has_value());

    // A complete list reads as current even without an identity, but it is not kept, so the next
    // anonymous call has nothing to fill in.
    Json anonymous = answer_with(2, k_two_usable);
    apply_reset_credit_cache(cache, std::nullopt, anonymous, k_t0);
    EXPECT_EQ(marks(anonymous).at("detailsStatus"), "current");
    Json later = answer_with(2, nullptr);
    apply_reset_credit_cache(cache, std::nullopt, later, k_t0 + 1);
    EXPECT_EQ(marks(later).at("detailsStatus"), "unavailable");
}

TEST(ResetCreditCache, AnswersWithoutACountAreLeftAlone) {
    // None of these has a positive integer count; 2.0 is refused for being a floating-point
    // number. The answer stays exactly as it was, yet the remembered entries are still cleared.
    for (const char* rc : {R"({"availableCount":0,"credits":[]})", R"({"availableCount":2.0})",
                           R"({"availableCount":-1})", R"({})", R"("x")"}) {
        // A fresh cache is filled in every round, so the last check proves that this round's call
        // emptied it.
        ResetCreditCache cache;
        Json first = answer_with(2, k_two_usable);
        apply_reset_credit_cache(cache, k_alice, first, k_t0);
        Json json = answer(rc);
        const Json before = json;
        apply_reset_credit_cache(cache, k_alice, json, k_t0 + 1);
        EXPECT_EQ(json, before) << rc;
        EXPECT_FALSE(cache.entries.has_value()) << rc;
    }
    ResetCreditCache cache;
    // A null answer must stay null and not grow a rateLimitResetCredits member.
    Json null_json(nullptr);
    apply_reset_credit_cache(cache, k_alice, null_json, k_t0);
    EXPECT_TRUE(null_json.is_null());
}
