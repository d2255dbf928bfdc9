// The Codex provider against the real `codex` command-line tool, signed out, with a
// throw-away Codex home that holds session history.

#include <quenfold/codex/provider.hpp>
#include <quenfold/engine/provider_error.hpp>
#include <quenfold/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

using quenfold::codex::Json;
using namespace quenfold::codex;
namespace engine = quenfold::engine;

namespace {

class CodexSnapshotCli : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* bin = std::getenv("QF_PEERS_BIN");
        ASSERT_NE(bin, nullptr) << "QF_PEERS_BIN is not set";
        m_codex = std::filesystem::path(bin) / "codex";
        ASSERT_TRUE(std::filesystem::exists(m_codex)) << m_codex;
        // Each test runs in its own process, so the environment is ours to set.
        ::setenv("HOME", m_home.path().c_str(), 1);
        ::setenv("CODEX_HOME", m_home.path().c_str(), 1);
        ::setenv("CODEX_BINARY", m_codex.c_str(), 1);

        // Reset times are set relative to the current time, one hour and one day ahead, so both
        // windows are still open whenever the test runs.
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        Json line = {
            {"type", "event_msg"},
            {"payload",
             {{"type", "token_count"},
              {"rate_limits",
               {{"limit_id", "codex"},
                {"primary",
                 {{"used_percent", 42.4}, {"window_minutes", 300}, {"resets_at", now + 3600}}},
                {"secondary",
                 {{"used_percent", 7}, {"window_minutes", 10080}, {"resets_at", now + 86400}}}}}}}};
        // CODEX_HOME is the temporary directory itself, so sessions/ lies directly below it. The
        // history is one JSON object per line, hence the closing newline.
        m_home.write_file("sessions/2026/01/02/rollout-a.jsonl", line.dump() + "\n");
        // Kept so that the test can compare the exact reset time that was written to the history.
        m_primary_reset = static_cast<std::uint64_t>(now + 3600);

        // The ChatGPT endpoints must never be reached: point them at a closed loopback port.
        ProfileUsageOptions options;
        options.base_url = "https://127.0.0.1:1";
        m_http = std::make_unique<ProfileUsageClient>(options);
    }

    CodexProviderContext context() const {
        // Call this after SetUp has set the environment variables, since the context is built from
        // the system's settings.
        CodexProviderContext context = system_codex_context();
        // The context gets a bare pointer while the fixture keeps ownership. Providers are locals
        // of the test bodies, so they are gone before m_http is destroyed.
        context.profile_client = m_http.get();
        return context;
    }

    quenfold::testing::TempDir m_home;
    std::filesystem::path m_codex;
    std::unique_ptr<ProfileUsageClient> m_http;
    std::uint64_t m_primary_reset = 0;
};

} // namespace

TEST_F(CodexSnapshotCli, SignedOutSnapshotUsesSessionHistory) {
    CodexProvider provider(context());
    auto snapshot = provider.refresh("default");
    ASSERT_TRUE(snapshot.has_value()) << engine::display_provider_error(snapshot.error());

    // Both refusals end up in a single warning, joined by "; ", and neither makes the refresh
    // fail.
    EXPECT_EQ(snapshot->warnings,
              std::vector<std::string>{
                  "profile token usage: provider operation failed: Sign in with a ChatGPT account "
                  "to read profile token usage; rate limits: provider operation failed: codex "
                  "account authentication required to read rate limits"});
    ASSERT_TRUE(snapshot->quotas.has_value());
    // The server refused to give rate limits, so the quotas come from the session file and are
    // marked as derived from local sessions.
    EXPECT_EQ(snapshot->quotas->provenance.source, engine::DataSource::local_sessions());
    EXPECT_EQ(snapshot->quotas->provenance.quality, engine::DataQuality::Derived);
    ASSERT_EQ(snapshot->quotas->value.size(), 2u);
    EXPECT_EQ(snapshot->quotas->value[0].role, "primary");
    // The history says 42.4 and the snapshot holds 42.0, so the fraction is dropped on the way.
    EXPECT_EQ(snapshot->quotas->value[0].used_percent, 42.0);
    EXPECT_EQ(snapshot->quotas->value[0].resets_at, m_primary_reset);
    // window_minutes from the history becomes duration_minutes: 10080 / 60 / 24 is a window of
    // seven days.
    EXPECT_EQ(snapshot->quotas->value[1].duration_minutes, 10080u);
    EXPECT_FALSE(snapshot->token_usage.has_value());
    EXPECT_FALSE(snapshot->account.has_value()); // no auth.json
    // Being signed out does not count as being disconnected: the provider still reports a
    // connection after the refresh.
    EXPECT_TRUE(provider.is_connected());

    // Signed out there is no identity, so a plain read collects again instead of serving it.
    EXPECT_FALSE(provider.read_cached_codex_snapshot(true).has_value());
}

TEST_F(CodexSnapshotCli, ThreadListIsEmpty) {
    CodexProvider provider(context());
    auto threads = provider.raw_request("threads.list", Json{{"limit", 5}});
    ASSERT_TRUE(threads.has_value()) << engine::display_provider_error(threads.error());
    // SetUp has written a session file, yet the server lists no thread for it.
    EXPECT_EQ(threads->at("data"), Json::array());

    // The raw passthrough does not accept every method. This request, which asks for the token to
    // be included, has to end as an unsupported capability and not as a result.
    auto refused = provider.raw_request(
        "codex.raw", Json{{"method", "getAuthStatus"}, {"params", {{"includeToken", true}}}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, engine::ProviderErrorKind::CapabilityUnsupported);
}
