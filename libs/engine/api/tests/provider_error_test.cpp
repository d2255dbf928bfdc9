/*
 * Checks the texts, codes and retry flags of provider errors, the defaults of UsageProvider and
 * the normalising of provider ids. The expected strings are spelled out in full, so a change of
 * wording in the error table fails here. BareProvider stands in for a real provider and leaves the
 * base class's own behaviour exposed.
 */
#include "quenfold/engine/engine_error.hpp"
#include "quenfold/engine/ids.hpp"
#include "quenfold/engine/provider.hpp"

#include <gtest/gtest.h>

namespace qe = quenfold::engine;
using qe::ProviderErrorKind;

// The message "x" shows where the text is inserted: after the prefix for most kinds, but in the
// middle for DuplicateProvider and ProviderNotFound.
TEST(ProviderError, EveryKindHasItsDisplayTextCodeAndRetryFlag) {
    struct Case {
        ProviderErrorKind kind;
        const char* display;
        const char* code;
        bool retryable;
    };
    const Case cases[] = {
        {ProviderErrorKind::InvalidIdentifier, "invalid provider or instance identifier: x",
         "provider_invalid_data", false},
        {ProviderErrorKind::DuplicateProvider, "provider x is already registered",
         "provider_duplicate", false},
        {ProviderErrorKind::ProviderNotFound, "provider x is not registered", "provider_not_found",
         false},
        {ProviderErrorKind::CapabilityUnsupported, "provider capability is not supported: x",
         "capability_unsupported", false},
        {ProviderErrorKind::Unavailable, "provider is unavailable: x", "provider_unavailable",
         true},
        {ProviderErrorKind::InvalidData, "provider returned invalid data: x",
         "provider_invalid_data", false},
        {ProviderErrorKind::Operation, "provider operation failed: x", "provider_error", true},
    };
    for (const auto& c : cases) {
        qe::ProviderError error{c.kind, "x"};
        EXPECT_EQ(qe::display_provider_error(error), c.display);
        EXPECT_EQ(qe::provider_error_code(c.kind), c.code);
        EXPECT_EQ(qe::provider_error_retryable(c.kind), c.retryable);
        EXPECT_EQ(qe::to_engine_error(error), (qe::EngineError{c.code, c.display}));
    }
    // An empty message leaves the prefix as it is, trailing space included.
    EXPECT_EQ(qe::to_engine_error(qe::ProviderError::operation("")),
              (qe::EngineError{"provider_error", "provider operation failed: "}));
}

TEST(ProviderError, DebugTextQuotesTheMessageOnOneLine) {
    EXPECT_EQ(qe::debug_provider_error(qe::ProviderError::duplicate_provider("claude_code")),
              "DuplicateProvider(\"claude_code\")");
    EXPECT_EQ(qe::debug_provider_error(qe::ProviderError::operation("a \"b\"\n\\c\t\x01")),
              "Operation(\"a \\\"b\\\"\\n\\\\c\\t\\u{1}\")");
    // A C1 control is not printable either.
    EXPECT_EQ(qe::debug_provider_error(qe::ProviderError::operation("x\xc2\x85y")),
              "Operation(\"x\\u{85}y\")");
    // The pretty form puts the message on its own line, indented by four spaces and followed by a
    // comma.
    EXPECT_EQ(qe::debug_provider_error(qe::ProviderError::not_found("codex"), true),
              "ProviderNotFound(\n    \"codex\",\n)");
}

namespace {
// Leaves is_connected and raw_request alone so that the test below runs the base class's versions.
struct BareProvider : qe::UsageProvider {
    qe::ProviderDescriptor descriptor() override { return {}; }
    qe::ProviderResult<qe::ProviderSnapshot> snapshot(const std::string&) override { return {}; }
    qe::ProviderResult<qe::ProviderSnapshot> refresh(const std::string&) override { return {}; }
    qe::ProviderResult<qe::ProviderSnapshot> cached_snapshot(const std::string&) override {
        return {};
    }
};
} // namespace

TEST(UsageProvider, DefaultsAreDisconnectedAndRefuseRawRequests) {
    BareProvider provider;
    EXPECT_FALSE(provider.is_connected());
    auto reply = provider.raw_request("threads.list", qe::Json{{"x", 1}});
    ASSERT_FALSE(reply);
    // The refused method's name becomes the error's message, so the caller can see which request
    // was turned down.
    EXPECT_EQ(qe::display_provider_error(reply.error()),
              "provider capability is not supported: threads.list");
}

TEST(ProviderIds, NormalizeMapsClaudeAndDropsUnknownAndDuplicates) {
    // "claude" maps to "claude_code", so the later "claude_code" counts as a repeat. "Codex" is
    // dropped because matching is case-sensitive.
    EXPECT_EQ(qe::normalize_provider_ids(
                  {"claude", "codex", "claude_code", "Codex", "gemini", "workbuddy", "codex"}),
              (std::vector<std::string>{"claude_code", "codex", "workbuddy"}));
    EXPECT_TRUE(qe::normalize_provider_ids({}).empty());
    // Ids are neither trimmed nor case-folded, so a leading space is enough to make one unknown.
    EXPECT_TRUE(qe::normalize_provider_ids({" codex", "CLAUDE"}).empty());
}
