#include <quenfold/providers/registry.hpp>

#include <gtest/gtest.h>

namespace qe = quenfold::engine;

TEST(ProviderRegistry, HoldsEveryProviderAndOnlyClaudeCodeHasAStatusLine) {
    auto engine = quenfold::providers::build_provider_registry();
    EXPECT_FALSE(engine.initialized());
    struct Case {
        const char* id;
        bool status_line;
    };
    for (const Case& c :
         {Case{"claude_code", true}, Case{"codex", false}, Case{"workbuddy", false}}) {
        auto* provider = engine.find(c.id);
        ASSERT_NE(provider, nullptr) << c.id;
        EXPECT_EQ(provider->status_line() != nullptr, c.status_line) << c.id;
    }
    EXPECT_EQ(engine.find("claude"), nullptr);
}
