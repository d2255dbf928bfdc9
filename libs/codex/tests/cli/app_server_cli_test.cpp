// Against the real codex command-line tool: no login, no network.

#include "quenfold/codex/app_server.hpp"
#include "quenfold/codex/probe.hpp"

#include <quenfold/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace quenfold::codex {
// GoogleTest looks this up by argument type, so it has to sit in the namespace of
// CodexClientError. Failed comparisons then show the numeric kind and the display text.
void PrintTo(const CodexClientError& error, std::ostream* out) {
    *out << static_cast<int>(error.kind) << ": " << error.display();
}
} // namespace quenfold::codex

namespace {

using namespace quenfold::codex;
using nlohmann::json;
using quenfold::testing::TempDir;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

class CodexCli : public ::testing::Test {
  protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so the tests can rely on m_codex
    // being an executable file.
    void SetUp() override {
        const char* bin = std::getenv("QF_PEERS_BIN");
        ASSERT_NE(bin, nullptr) << "QF_PEERS_BIN is not set";
        m_codex = fs::path(bin) / "codex";
        ASSERT_TRUE(is_executable_file(m_codex)) << m_codex;
        m_home.make_dir(".codex");

        // These variables go into m_env and not into the test process itself, so they take effect
        // just where m_env is handed over: to discovery, to the server options and to the probe.
        m_env.set("HOME", m_home.path().native());
        m_env.set("CODEX_HOME", (m_home.path() / ".codex").native());
        m_env.set("PATH", "/usr/bin:/bin");
        m_env.set("CODEX_BINARY", m_codex.native());
    }

    CodexCandidates candidates() const {
        DiscoveryContext context;
        context.env = m_env;
        // With no fixed directories and an empty shell tail, what discovery finds depends on m_env
        // alone and not on the machine's login shell.
        context.fixed_dirs = {};
        context.shell_tail = [] {
            return PathList{};
        };
        return discover_codex_binaries(context);
    }

    AppServerOptions options() const {
        AppServerOptions options;
        options.env = m_env;
        options.idle_timeout = milliseconds(20000);
        return options;
    }

    TempDir m_home;
    Environment m_env;
    fs::path m_codex;
};

// Process ids of the members of a process group, read from /proc.
std::vector<pid_t> group_members(pid_t group) {
    std::vector<pid_t> members;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().native();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The command name stands in parentheses and may itself hold spaces or ")", so the fields
        // are counted from the last ")". For "12 (a) b) S 1 12" the text two characters further on
        // is "S 1 12": state, parent, group.
        auto close = line.rfind(')');
        // A process may end between the directory listing and the read. Its line is then empty, no
        // ")" is found and the entry is skipped.
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        pid_t pgrp = 0;
        rest >> state >> parent >> pgrp;
        // A zombie has already ended and just waits to be reaped, so it does not count as a
        // member.
        if (pgrp == group && state != "Z") {
            members.push_back(std::stoi(name));
        }
    }
    return members;
}

TEST_F(CodexCli, DiscoveredAppServerAnswersWithoutALogin) {
    auto first = candidates().next_candidate();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, m_codex);

    auto client = start_first_working_app_server(candidates(), options());
    ASSERT_TRUE(client) << client.error().display();
    EXPECT_EQ(client->next_id(), 2u);

    auto account = account_read(*client);
    ASSERT_TRUE(account) << account.error().display();
    EXPECT_TRUE(account->at("account").is_null());

    // Reading the account succeeds while signed out and gives null, whereas rate limits need a
    // login and come back as a request error.
    auto limits = app_server_request(*client, "account/rateLimits/read", nullptr);
    ASSERT_FALSE(limits);
    EXPECT_EQ(limits.error(), CodexClientError::request(
                                  "codex account authentication required to read rate limits"));

    auto threads = thread_list(*client, 50);
    ASSERT_TRUE(threads) << threads.error().display();
    EXPECT_EQ(threads->at("data"), json::array());

    auto auth = read_chatgpt_auth(*client, false);
    ASSERT_FALSE(auth);
    EXPECT_EQ(auth.error(), CodexClientError::request(
                                "Sign in with a ChatGPT account to read profile token usage"));

    auto thread = thread_read(*client, "not-a-thread", false);
    ASSERT_FALSE(thread);
    EXPECT_EQ(thread.error().kind, CodexClientErrorKind::Request);
    // Three requests have been refused by now. A refusal must not end the server process or the
    // connection.
    EXPECT_TRUE(is_alive(*client));
}

TEST_F(CodexCli, UnknownMethodsAreRefusedAndTheClientStays) {
    auto client = start_first_working_app_server(candidates(), options());
    ASSERT_TRUE(client) << client.error().display();
    auto unknown = app_server_request(*client, "no/such/method", nullptr);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, CodexClientErrorKind::Request);
    // rfind with position 0 matches at the start or not at all, so this is a prefix check and the
    // rest of the server's message may vary.
    EXPECT_EQ(unknown.error().detail.rfind("Invalid request: unknown variant `no/such/method`", 0),
              0u)
        << unknown.error().detail;
    EXPECT_TRUE(account_read(*client));
}

TEST_F(CodexCli, DroppingTheClientLeavesNoCodexProcess) {
    // Declared outside the block because the group is inspected after the client has been
    // destroyed.
    pid_t group = -1;
    {
        auto client = start_first_working_app_server(candidates(), options());
        ASSERT_TRUE(client) << client.error().display();
        // The server's pid doubles as the group id, which holds as long as the server is started
        // as leader of its own process group.
        group = client->pid();
        // The npm entry point is a Node wrapper around the native binary.
        EXPECT_GE(group_members(group).size(), 2u);
    }
    std::vector<pid_t> left = group_members(group);
    // Members may take a moment to disappear after the client is gone, so the check repeats up to
    // 50 times at 20 ms, about one second, before it fails.
    for (int i = 0; i < 50 && !left.empty(); ++i) {
        std::this_thread::sleep_for(milliseconds(20));
        left = group_members(group);
    }
    EXPECT_TRUE(left.empty());
}

TEST_F(CodexCli, ProbeFindsTheTool) {
    auto found = probe_codex_binary(candidates(), m_env, ProbeOptions{});
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(*found, m_codex);
    // The whole report is compared, so a new or missing key fails here too. The shell stays
    // "not_queried" because the tail in candidates() returns an empty list without asking a login
    // shell.
    const json report = last_codex_discovery_report();
    EXPECT_EQ(report, (json{{"attempts", {{{"error", nullptr}, {"path", m_codex.native()}}}},
                            {"binary", m_codex.native()},
                            {"shell_path", {{"status", "not_queried"}}},
                            {"status", "found"}}));
}

} // namespace
