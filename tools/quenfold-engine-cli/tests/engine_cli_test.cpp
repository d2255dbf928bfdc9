/*
 * Runs the built engine CLI as a child process and checks the JSON lines it prints. Each test
 * writes its whole input up front, lets the child run to its end through a shared helper, and then
 * matches replies by position. Since the CLI numbers requests itself and skips blank lines, a
 * reply's index is its id minus one. The tests cover the request protocol with its error replies,
 * input nested too deeply to parse, and a collection with real peer tools when these are
 * installed. Home directories are temporary, so settings the child reads or installs stay inside
 * the test.
 */
#include <quenfold/common/json.hpp>
#include <quenfold/common/process.hpp>
#include <quenfold/testing/temp_dir.hpp>
#include <quenfold/version.hpp>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

namespace qc = quenfold::common;

namespace {

// Returns the child's stdout split into lines, after checking that it exited with success and
// within the deadline. The child stops at a shutdown request or when its input runs out, so input
// without a shutdown also ends normally.
std::vector<std::string> run_cli(const std::string& input, const quenfold::testing::TempDir& home,
                                 const std::string& path = "/usr/bin:/bin") {
    qc::ProcessSpec spec;
    spec.argv = {QF_ENGINE_CLI};
    qc::Environment env;
    // The child looks for .claude under HOME, so pointing it at the temporary directory decides
    // which settings it finds and writes.
    env.set("HOME", home.path().string());
    env.set("PATH", path);
    spec.env = env;
    spec.stdin_data = input;
    spec.deadline = std::chrono::seconds(60);
    auto out = qc::run_process(spec);
    EXPECT_TRUE(out);
    // A gtest ASSERT cannot be used in a function that returns a value, hence the EXPECT followed
    // by a return. The callers assert the number of lines before they index, so an empty result
    // stops them there.
    if (!out) {
        return {};
    }
    EXPECT_FALSE(out->timed_out);
    EXPECT_TRUE(out->status.success()) << out->stderr_data;
    std::vector<std::string> lines;
    std::istringstream stream(out->stdout_data);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace

// The order of the requests matters: health is asked before and after initialize to see the status
// change, status is asked before install, and one request follows the shutdown to show that it
// gets no reply.
TEST(EngineCli, ServesRequestsLineByLineUntilShutdown) {
    quenfold::testing::TempDir home;
    home.make_dir(".claude");
    const std::string input = R"({"method":"health"}
{"method":"initialize","params":{"protocolVersion":1,"clientName":"cli-test"}}
{"method":"health","params":null}

{"method":"providers.list"}
{"method":"Health"}
not json
[1]
{"params":{}}
{"method":"snapshots.refresh","params":{"providerIds":["workbuddy","claude"]}}
{"method":"claude.statusline.status","params":[1]}
{"method":"claude.statusline.install"}
{"method":"shutdown"}
{"method":"health"}
)";
    auto lines = run_cli(input, home);
    // The input has 14 lines; the blank one and the health request after shutdown are not
    // answered, which leaves 12.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(
        lines[0],
        R"({"id":1,"result":{"codexConnected":false,"protocolVersion":1,"status":"starting"}})");
    auto init = qc::parse_json(lines[1]);
    ASSERT_TRUE(init);
    EXPECT_EQ(qc::dump_compact((*init)["result"]["capabilities"].size()), "15");
    EXPECT_EQ((*init)["result"]["engineVersion"], quenfold::k_engine_version);
    // Twelve characters reach just into the "result" key, enough to tell a success with id 3 from
    // an error, whose line would begin with "error".
    EXPECT_EQ(lines[2].substr(0, 12), R"({"id":3,"res)");
    EXPECT_NE(lines[2].find(R"("status":"ready")"), std::string::npos) << lines[2];

    auto listed = qc::parse_json(lines[3]);
    ASSERT_TRUE(listed);
    std::string ids;
    for (const auto& provider : (*listed)["result"]["providers"]) {
        ids += (ids.empty() ? "" : ",") + provider["id"].get<std::string>();
    }
    EXPECT_EQ(ids, "claude_code,codex,workbuddy");

    // Method names are case-sensitive. The blank line before providers.list took no number, so
    // this request has id 5.
    EXPECT_EQ(lines[4], R"({"error":{"code":"method_not_found","message":"Unsupported engine )"
                        R"(method: Health"},"id":5})");
    EXPECT_EQ(lines[5].find(R"({"error":{"code":"invalid_request","message":"request is not JSON)"),
              0u)
        << lines[5];
    EXPECT_EQ(lines[6], R"({"error":{"code":"invalid_request","message":"request must be a JSON )"
                        R"(object"},"id":7})");
    EXPECT_EQ(lines[7], R"({"error":{"code":"invalid_request","message":"request needs a string )"
                        R"(\"method\""},"id":8})");
    // Trouble with single providers is listed inside a successful result and does not fail the
    // request. The two cases differ: workbuddy is registered but unavailable and may be retried,
    // while "claude" is no registered id (the real one is claude_code) and may not.
    EXPECT_EQ(
        lines[8],
        R"({"id":9,"result":{"errors":[{"code":"provider_unavailable","instanceId":"default",)"
        R"("message":"provider is unavailable: WorkBuddy Desktop is supported on macOS and )"
        R"(Windows","providerId":"workbuddy","retryable":true},{"code":"provider_not_found",)"
        R"("instanceId":"default","message":"provider claude is not registered",)"
        R"("providerId":"claude","retryable":false}],"snapshots":[]}})");
    EXPECT_EQ(lines[11], R"({"id":12,"result":{"accepted":true},"shutdown":true})");

    const std::string claude_dir = (home.path() / ".claude").string();
    // This reply was made before the install request ran, so it shows nothing installed although
    // settings.json exists by the time the line is compared.
    EXPECT_EQ(lines[9],
              R"({"id":10,"result":{"autoEnableAllowed":true,"cachePath":")" + claude_dir +
                  R"(/quenfold-status.json","claudeVersion":null,"configAmbiguous":false,)"
                  R"("configCandidates":[")" +
                  claude_dir +
                  R"("],"configSource":"default","explicitlyDisabled":false,)"
                  R"("hasExistingStatusLine":false,"installed":false,"lastCapturedAt":null,)"
                  R"("lastError":null,"quotaAvailable":false,"quotaState":"ready_to_enable",)"
                  R"("settingsPath":")" +
                  claude_dir + R"(/settings.json"}})");
    // Installing names the running executable itself as the status-line command.
    EXPECT_NE(lines[10].find(R"("installed":true)"), std::string::npos) << lines[10];
    auto settings = quenfold::testing::read_file(home.path() / ".claude" / "settings.json");
    // The quote after the path is part of the check: the command must hold the executable's path
    // in single quotes, followed by its subcommand.
    EXPECT_NE(settings.find(std::string(QF_ENGINE_CLI) + "' capture-claude-status"),
              std::string::npos)
        << settings;
}

TEST(EngineCli, DeeplyNestedRequestsAreRefusedAndTheEngineStaysUp) {
    quenfold::testing::TempDir home;
    // 16400 levels are far beyond the parser's limit of 512. The nesting is put once in a
    // parameter that names providers and once in one called "unused", and both must be refused
    // while parsing, before any dispatch.
    const std::string deep = std::string(16400, '[') + std::string(16400, ']');
    const std::string input = R"({"method":"snapshots.read","params":{"providerIds":)" + deep +
                              "}}\n" + R"({"method":"health","params":{"unused":)" + deep + "}}\n" +
                              R"({"method":"health"})" + "\n";
    auto lines = run_cli(input, home);
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        // The match stops before the column number, so the exact place where the parser gives up
        // is left open.
        EXPECT_EQ(lines[i].find(R"({"error":{"code":"invalid_request","message":"request is not )"
                                R"(JSON: parse error at line 1, column )"),
                  0u)
            << lines[i];
        EXPECT_NE(lines[i].find("nesting is deeper than 512 levels"), std::string::npos);
    }
    // The two refused lines took ids 1 and 2, and the same process goes on to answer the third.
    EXPECT_EQ(lines[2].find(R"({"id":3,"result":{)"), 0u) << lines[2];
}

// With the real codex and claude tools on PATH both providers are found and collect without
// a login; the Codex app-server child stays up for later requests.
TEST(EngineCli, RealPeersAreDiscoveredAndCollected) {
    if (!std::filesystem::exists(std::filesystem::path(QF_PEERS_BIN) / "codex")) {
        GTEST_SKIP() << "needs the peer tools";
    }
    quenfold::testing::TempDir home;
    const std::string input = R"({"method":"providers.list"}
{"method":"snapshots.refresh","params":{"providerIds":["codex","claude_code"],"force":true}}
{"method":"health"}
)";
    // The peer directory comes first, so its tools win over others of the same name in the system
    // directories.
    auto lines = run_cli(input, home, std::string(QF_PEERS_BIN) + ":/usr/bin:/bin");
    ASSERT_EQ(lines.size(), 3u);
    auto listed = qc::parse_json(lines[0]);
    ASSERT_TRUE(listed);
    for (const auto& provider : (*listed)["result"]["providers"]) {
        bool expected = provider["id"] != "workbuddy";
        EXPECT_EQ(provider["available"], expected) << provider.dump();
    }
    auto refreshed = qc::parse_json(lines[1]);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(qc::dump_compact((*refreshed)["result"]["errors"]), "[]");
    ASSERT_EQ((*refreshed)["result"]["snapshots"].size(), 2u);
    // Snapshots are expected in the order of the request, codex first, whereas providers.list puts
    // claude_code first.
    EXPECT_EQ((*refreshed)["result"]["snapshots"][0]["providerId"], "codex");
    EXPECT_EQ((*refreshed)["result"]["snapshots"][1]["providerId"], "claude_code");
    // The status is still "starting" because this session never sent initialize, even though the
    // refresh has already connected codex.
    EXPECT_EQ(
        lines[2],
        R"({"id":3,"result":{"codexConnected":true,"protocolVersion":1,"status":"starting"}})");
}
