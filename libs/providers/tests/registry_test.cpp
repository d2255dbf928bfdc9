/*
 * Checks which providers the built registry holds, and that building it does not yet search for
 * Codex. The second test counts shell launches through a fake login shell that appends a line to a
 * file, so the environment must be set before the engine is built.
 */
#include <quenfold/codex/probe.hpp>
#include <quenfold/providers/registry.hpp>
#include <quenfold/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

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
    // Lookup takes the full id; a shortened one finds nothing.
    EXPECT_EQ(engine.find("claude"), nullptr);
}

TEST(ProviderRegistry, CodexDiscoveryWaitsForTheFirstCodexRequest) {
    // No Codex anywhere, so discovery ends with the login shell, which leaves a mark.
    quenfold::testing::TempDir dir;
    const auto marks = dir.path() / "shell-runs";
    const auto shell =
        dir.write_file("shell", "#!/bin/sh\necho run >> '" + marks.native() + "'\n", 0755);
    const auto empty = dir.make_dir("bin");
    ::setenv("SHELL", shell.c_str(), 1);
    ::setenv("PATH", empty.c_str(), 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    ::unsetenv("CODEX_BINARY");
    ::unsetenv("CODEX_HOME");

    // A path cached earlier in this process could keep the fake shell from running and spoil the
    // count.
    quenfold::codex::reset_login_shell_path_cache();

    auto engine = quenfold::providers::build_provider_registry();
    ASSERT_NE(engine.find("codex"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(marks));

    auto descriptors = engine.list_provider_descriptors();
    ASSERT_EQ(descriptors.size(), 3u);
    // Codex is registered first but listed second, so the listing does not follow registration
    // order.
    EXPECT_EQ(descriptors[1].id, "codex");
    EXPECT_FALSE(descriptors[1].available);
    // One listing starts the shell twice.
    EXPECT_EQ(quenfold::testing::read_file(marks), "run\nrun\n");
}
