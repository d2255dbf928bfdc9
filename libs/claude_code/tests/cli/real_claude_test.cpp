// Against the pinned Claude Code command-line tool from tests/peers, under a
// private HOME: no login and no network are needed.

#include <gtest/gtest.h>

#include <cstdlib>

#include <quenfold/claude_code/provider.hpp>

#include "../sandbox.hpp"

namespace quenfold::claude_code::test {
namespace {

struct RealClaude : ::testing::Test {
    Sandbox box;
    fs::path bin;

    void SetUp() override {
        const char* peers = std::getenv("QF_PEERS_BIN");
        ASSERT_NE(peers, nullptr) << "QF_PEERS_BIN is not set";
        bin = peers;
        ASSERT_TRUE(fs::exists(bin / "claude")) << bin;
        // The tool runs with our environment: a private HOME, and none of its
        // optional traffic (telemetry, error reports, updates) leaves the machine.
        ASSERT_EQ(::setenv("HOME", box.home.c_str(), 1), 0);
        for (const char* name : {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_TELEMETRY",
                                 "DISABLE_ERROR_REPORTING", "DISABLE_AUTOUPDATER"}) {
            ASSERT_EQ(::setenv(name, "1", 1), 0);
        }
        // The tool is a native program; give it room on a busy machine.
        box.ctx.probe_deadline = std::chrono::seconds(10);
        box.ctx.auth_status_deadline = std::chrono::seconds(20);
    }
};

TEST_F(RealClaude, FoundThroughClaudeBinary) {
    box.ctx.env.set("CLAUDE_BINARY", (bin / "claude").native());
    EXPECT_TRUE(probe_claude_version(box.ctx, bin / "claude"));
    auto state = detect_claude_code(box.ctx);
    EXPECT_EQ(state.claude_executable, bin / "claude");
    auto descriptor = claude_descriptor(state);
    EXPECT_TRUE(descriptor.available);
    EXPECT_EQ(descriptor.instances.at(0).detail, (bin / "claude").native());
}

TEST_F(RealClaude, FoundThroughPath) {
    box.ctx.env.set("PATH", "/nonexistent-dir:" + bin.native() + ":/usr/bin:/bin");
    EXPECT_EQ(detect_claude_code(box.ctx).claude_executable, bin / "claude");
}

TEST_F(RealClaude, LoggedOutStatusIsASource) {
    auto status = run_claude_auth_status(box.ctx, bin / "claude");
    ASSERT_TRUE(status) << status.error().message;
    ASSERT_TRUE(status->is_object());
    EXPECT_EQ(status->at("loggedIn"), false);

    box.ctx.env.set("CLAUDE_BINARY", (bin / "claude").native());
    auto state = detect_claude_code(box.ctx);
    auto snapshot = collect_claude_snapshot(box.ctx, state, "default");
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_TRUE(snapshot->warnings.empty());
    EXPECT_FALSE(snapshot->account);
    EXPECT_FALSE(snapshot->quotas);
    ASSERT_TRUE(state.auth_status_cache);
    EXPECT_EQ(state.auth_status_cache->second, *status);
}

} // namespace
} // namespace quenfold::claude_code::test
