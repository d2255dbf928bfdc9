#include <quenfold/common/json.hpp>
#include <quenfold/common/process.hpp>
#include <quenfold/testing/temp_dir.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

namespace qc = quenfold::common;

namespace {

struct CliRun {
    std::vector<std::string> lines;
    // The lines by their "id", dumped.
    std::map<std::string, std::string> by_id;
};

CliRun run_cli(const std::string& input, const quenfold::testing::TempDir& home) {
    qc::ProcessSpec spec;
    spec.argv = {QF_COMMANDS_CLI};
    qc::Environment env;
    env.set("HOME", home.path().string());
    env.set("PATH", "/usr/bin:/bin");
    env.set("SHELL", "/bin/sh");
    spec.env = env;
    spec.stdin_data = input;
    spec.deadline = std::chrono::seconds(60);
    auto out = qc::run_process(spec);
    EXPECT_TRUE(out);
    if (!out) {
        return {};
    }
    EXPECT_FALSE(out->timed_out);
    EXPECT_TRUE(out->status.success()) << out->stderr_data;
    CliRun run;
    std::istringstream stream(out->stdout_data);
    for (std::string line; std::getline(stream, line);) {
        run.lines.push_back(line);
        auto parsed = qc::parse_json(line);
        EXPECT_TRUE(parsed && parsed->contains("id")) << line;
        if (parsed && parsed->contains("id")) {
            run.by_id[(*parsed)["id"].dump()] = line;
        }
    }
    return run;
}

TEST(CommandsCli, AnswersTheProgramsCommandsWithoutWindows) {
    quenfold::testing::TempDir home;
    const std::string input = R"({"command":"platform_capabilities","args":{"x":1}}
{"command":"desktop_app_info"}
{"id":"h","command":"engine_request","args":{"method":"health"}}
{"command":"engine_request","args":{"method":"no.such"}}

{"command":"engine_request","args":{"params":{}}}
{"command":"Quit_app"}
{"command":"show_settings"}
{"command":"set_launch_at_login","args":{"enabled":true}}
{"command":"write_diagnostic_log","args":{"level":"warn","category":"cli","message":"hi"}}
{"command":"cached_usage"}
not json
{"id":[1],"args":{}}
{"command":"shutdown"}
{"command":"desktop_app_info"}
)";
    const CliRun run = run_cli(input, home);
    const std::map<std::string, std::string> expected = {
        {"1", R"({"id":1,"ok":{"platform":"linux","displayName":"Linux",)"
              R"("trayPopupOnLeftClick":true,"trayIconBadge":true,"trayTitleIndicator":false,)"
              R"("trayTooltip":true,"enhancedCollection":true,)"
              R"("credentialStorage":"a protected local file"}})"},
        {"2", R"({"id":2,"ok":{"version":"0.1.13","buildNumber":"202609100252"}})"},
        {R"("h")", R"({"id":"h","ok":{"codexConnected":false,"protocolVersion":1,)"
                   R"("status":"starting"}})"},
        {"4", R"({"id":4,"error":"Unsupported engine method: no.such"})"},
        {"5", R"({"id":5,"error":"invalid args `method` for command `engine_request`: )"
              R"(command engine_request missing required key method"})"},
        {"6", R"({"id":6,"error":"Command Quit_app not found"})"},
        {"7", R"({"id":7,"error":"Command `show_settings` needs the application's windows, )"
              R"(and there are none here."})"},
        {"8", R"({"id":8,"error":"Command `set_launch_at_login` needs the application's )"
              R"(windows, and there are none here."})"},
        {"9", R"({"id":9,"ok":null})"},
        {"10", R"({"id":10,"ok":null})"},
        {"[1]", R"({"id":[1],"error":"a request is an object with a string \"command\""})"},
    };
    ASSERT_EQ(run.lines.size(), 12u) << testing::PrintToString(run.lines);
    for (const auto& [id, line] : expected) {
        EXPECT_EQ(run.by_id.count(id) ? run.by_id.at(id) : "(none)", line) << id;
    }
    EXPECT_TRUE(run.by_id.count("11") &&
                run.by_id.at("11").starts_with(R"({"id":11,"error":"request is not JSON: )"))
        << testing::PrintToString(run.lines);

    // The program's log and data directory, found by the program's rules.
    const std::string log =
        quenfold::testing::read_file(home.path() / ".local/state/quenfold/quenfold.log");
    EXPECT_NE(log.find(" level=WARN category=cli message=\"hi\"\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" level=ERROR category=engine message=\"Engine returned an error\" "
                       "error=\"Unsupported engine method: no.such\" method=\"no.such\"\n"),
              std::string::npos)
        << log;
    struct stat info {};
    ASSERT_EQ(::stat((home.path() / ".local/share/com.brevane.quenfold").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(CommandsCli, QuitAppEndsTheToolAfterTheRepliesStillRunning) {
    quenfold::testing::TempDir home;
    CliRun run = run_cli(R"({"command":"engine_request","args":{"method":"health"}}
{"command":"quit_app"}
{"command":"desktop_app_info"}
)",
                         home);
    ASSERT_EQ(run.lines.size(), 2u) << testing::PrintToString(run.lines);
    EXPECT_EQ(run.by_id["2"], R"({"id":2,"ok":null})");
    EXPECT_TRUE(run.by_id["1"].starts_with(R"({"id":1,"ok":{"codexConnected":false)"))
        << run.by_id["1"];
}

} // namespace
