/*
 * Runs the built command-line tool as a child process in a throwaway home directory and checks its
 * JSON reply lines, its event lines and the files it leaves behind. One driver hands over the
 * whole input at once; the other waits for a reply before it sends the next request, for tests
 * whose steps build on each other. Both sort the output into the same result, with replies kept by
 * arrival and by id. The tests seed the home with state files, and where needed steer the tool
 * through environment variables to loopback HTTPS servers or a fake connector program. Most then
 * compare replies as exact text, so key order counts too.
 */
#include <quenfold/common/crypto.hpp>
#include <quenfold/common/json.hpp>
#include <quenfold/common/process.hpp>
#include <quenfold/testing/build.hpp>
#include <quenfold/testing/https_server.hpp>
#include <quenfold/testing/temp_dir.hpp>
#include <quenfold/version.hpp>

#include <httplib.h>

#include "otlp_decode.hpp"
#include "update_fixtures.hpp"
#include "update_server.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

namespace qc = quenfold::common;

namespace {

// A reply is kept twice because the two views catch different mistakes: a repeated id overwrites
// its entry in the map, while the list still grows. That is why tests assert the list's size
// before they look up ids.
struct CliRun {
    // Reply lines in the order they came; event lines are left out, so the size is the number of
    // answers.
    std::vector<std::string> lines;
    // The event lines, in order.
    std::vector<std::string> events;
    // The lines by their "id", dumped.
    std::map<std::string, std::string> by_id;
};

// Passes the whole input at once, so a slow command's reply may come after a later one's; look
// replies up by id, not by position. Returns an empty run if the process could not be run.
CliRun run_cli(const std::string& input, const quenfold::testing::TempDir& home,
               const std::map<std::string, std::string>& extra_env = {}) {
    qc::ProcessSpec spec;
    spec.argv = {QF_COMMANDS_CLI};
    qc::Environment env;
    env.set("HOME", home.path().string());
    env.set("PATH", "/usr/bin:/bin");
    env.set("SHELL", "/bin/sh");
    for (const auto& [name, value] : extra_env) {
        env.set(name, value);
    }
    // HOME points into the temporary directory, which is why the tests find the tool's data under
    // .local/share and its log under .local/state there.
    spec.env = env;
    spec.stdin_data = input;
    // A tool that hangs shows up as a timed-out run after a minute instead of blocking the test
    // program.
    spec.deadline = std::chrono::seconds(60);
    auto out = qc::run_process(spec);
    EXPECT_TRUE(out);
    // EXPECT_TRUE records the failure but carries on, so this return is what keeps the lines below
    // from reading a result that is not there.
    if (!out) {
        return {};
    }
    EXPECT_FALSE(out->timed_out);
    // The tool exits with 0 after a shutdown request, a quit or the end of its input. A start-up
    // failure exits with 1 and explains itself on stderr, hence the extra output.
    EXPECT_TRUE(out->status.success()) << out->stderr_data;
    CliRun run;
    std::istringstream stream(out->stdout_data);
    for (std::string line; std::getline(stream, line);) {
        auto parsed = qc::parse_json(line);
        // Events carry no id, so they have to be sorted out before the id check below.
        if (parsed && parsed->contains("event")) {
            run.events.push_back(line);
            continue;
        }
        run.lines.push_back(line);
        EXPECT_TRUE(parsed && parsed->contains("id")) << line;
        if (parsed && parsed->contains("id")) {
            // The key is the id as JSON text: number 1 becomes 1, the string h becomes "h" with
            // its quotes, and the array stays [1]. Lookups in the tests must include those quotes.
            run.by_id[(*parsed)["id"].dump()] = line;
        }
    }
    return run;
}

// Sends each request after the reply to the one before it has come.
CliRun run_cli_in_turns(const std::vector<std::string>& requests,
                        const quenfold::testing::TempDir& home,
                        const std::map<std::string, std::string>& extra_env) {
    // Index 0 of a pipe is its reading end and index 1 its writing end.
    int to_child[2];
    int from_child[2];
    // Close-on-exec keeps the child from inheriting the four original descriptors. If it held the
    // writing end of its own stdin, it would never see the end of its input when the parent closes
    // its copy.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    // This is the child's whole environment; nothing of the test runner's own is passed on, so a
    // developer's XDG settings can't move the data directory.
    std::vector<std::string> env_text = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin",
                                         "SHELL=/bin/sh"};
    for (const auto& [name, value] : extra_env) {
        env_text.push_back(name + "=" + value);
    }
    // The pointers lead into the strings of env_text, so they are taken after the last push_back:
    // growing the vector moves the strings and would leave earlier pointers dangling. env_text
    // must also outlive the spawn.
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    // posix_spawn finds the end of the list by this null pointer.
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 don't carry the close-on-exec flag, so descriptors 0 and 1 survive
    // into the tool. Its stderr is not redirected and appears among the test's own output.
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    // argv wants writable characters, so the path is copied out of the macro's literal.
    std::string program = QF_COMMANDS_CLI;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    // Returns an error number directly, with 0 for success, and does not search PATH.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
    // The actions have done their work once the spawn returns. The child's pipe ends are closed in
    // the parent as well: while the parent held the output's writing end, the last read loop would
    // never reach the end of the file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (spawned != 0) {
        ADD_FAILURE() << "spawn";
        return {};
    }
    // The stream takes over the descriptor, so fclose at the end closes both and from_child[0]
    // needs no close of its own.
    FILE* out = ::fdopen(from_child[0], "r");
    CliRun run;
    // Blocks until a full line has come and strips its newline. Returns false at the end of the
    // output or on a read error and then leaves the argument as it was.
    auto read_line = [&](std::string& line) {
        char* buffer = nullptr;
        std::size_t size = 0;
        // With a null buffer getline allocates one itself, which has to be freed even when it
        // reports failure; hence the free outside the if.
        const ssize_t n = ::getline(&buffer, &size, out);
        if (n > 0) {
            line.assign(buffer, static_cast<std::size_t>(n));
            // The last line before the end of the file may lack its newline.
            if (line.back() == '\n') {
                line.pop_back();
            }
        }
        std::free(buffer);
        return n > 0;
    };
    // Files one line and tells whether it was a reply. False means an event, so the caller keeps
    // waiting; a line that doesn't parse counts as a reply and ends the wait.
    auto take = [&](const std::string& line) {
        auto parsed = qc::parse_json(line);
        if (parsed && parsed->contains("event")) {
            run.events.push_back(line);
            return false;
        }
        run.lines.push_back(line);
        if (parsed && parsed->contains("id")) {
            run.by_id[(*parsed)["id"].dump()] = line;
        }
        return true;
    };
    // One turn writes a request and reads up to the first line that isn't an event. An install,
    // for example, may print its progress events first; they are collected on the way to its
    // answer. If the output ends early, the inner loop ends too.
    for (const auto& request : requests) {
        const std::string text = request + "\n";
        EXPECT_EQ(::write(to_child[1], text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
        for (std::string line; read_line(line);) {
            if (take(line)) {
                break;
            }
        }
    }
    ::close(to_child[1]);
    // Closing the tool's stdin just above tells it to finish. Reading on to the end of its output
    // before waiting for it picks up late lines and keeps it from blocking on a full pipe.
    for (std::string line; read_line(line);) {
        take(line);
    }
    ::fclose(out);
    // Waiting also reaps the child. A tool killed by a signal fails the WIFEXITED part, whatever
    // its status bits hold.
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return run;
}

// Covers the line protocol itself: numbering, ids of other JSON types, bad requests, unknown
// commands and commands that need windows.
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
    // Keys are ids as JSON text. The version and build number come from the headers the test was
    // built with, so a release needs no change here.
    const std::map<std::string, std::string> expected = {
        {"1", R"({"id":1,"ok":{"platform":"linux","displayName":"Linux",)"
              R"("trayPopupOnLeftClick":true,"trayIconBadge":true,"trayTitleIndicator":false,)"
              R"("trayTooltip":true,"enhancedCollection":true,)"
              R"("credentialStorage":"a protected local file"}})"},
        {"2", R"({"id":2,"ok":{"version":")" + std::string(quenfold::k_app_version) +
                  R"(","buildNumber":")" + std::string(quenfold::k_app_build) + R"("}})"},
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
    // Eleven replies from the table above plus number 11, checked by its prefix below. A
    // thirteenth would mean that the request after shutdown had been read.
    ASSERT_EQ(run.lines.size(), 12u) << testing::PrintToString(run.lines);
    for (const auto& [id, line] : expected) {
        // Looking before calling at() turns a missing reply into a readable mismatch instead of an
        // exception.
        EXPECT_EQ(run.by_id.count(id) ? run.by_id.at(id) : "(none)", line) << id;
    }
    // The rest of the text is the JSON parser's own wording, so just the fixed beginning is
    // compared.
    EXPECT_TRUE(run.by_id.count("11") &&
                run.by_id.at("11").starts_with(R"({"id":11,"error":"request is not JSON: )"))
        << testing::PrintToString(run.lines);

    // The program's log and data directory, found by the program's rules.
    const std::string log =
        quenfold::testing::read_file(home.path() / ".local/state/quenfold/quenfold.log");
    // The first entry was written by request 9. The second was asked for by nobody: the tool logs
    // the failed engine call of request 4 by itself.
    EXPECT_NE(log.find(" level=WARN category=cli message=\"hi\"\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" level=ERROR category=engine message=\"Engine returned an error\" "
                       "error=\"Unsupported engine method: no.such\" method=\"no.such\"\n"),
              std::string::npos)
        << log;
    struct stat info {};
    // Must be an ASSERT, since info holds nothing useful if stat fails.
    ASSERT_EQ(::stat((home.path() / ".local/share/com.brevane.quenfold").c_str(), &info), 0);
    // The mask drops the file type bits; 0700 leaves access to the owner alone, as the directory
    // holds the token file.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// What killed saves and installations left in the data directory goes when the tool starts; a
// file as young as a concurrent save's stays.
TEST(CommandsCli, StartUpRemovesStaleTemporaryFiles) {
    quenfold::testing::TempDir home;
    const auto data = home.path() / ".local/share/com.brevane.quenfold";
    // The random parts come in mixed case and in hexadecimal, and the installer script has a
    // different shape altogether, so the clean-up has to recognise several name patterns.
    const std::vector<std::string> stale = {
        ".service-integration.json.Ab3dEf5hIj7L.tmp",
        ".service-integration.token.0123456789ab.tmp",
        ".notification-credentials.json.0123456789ab.tmp",
        ".connector-installer-4242-1800000000123456789.sh",
    };
    // Has the same form as the stale token file, so age is what tells the two apart.
    const std::string fresh = ".service-integration.token.Fresh0Fresh0.tmp";
    for (const auto& name : stale) {
        const auto path = home.write_file(".local/share/com.brevane.quenfold/" + name, "secret");
        // Sets access and modification time two minutes back. The test therefore needs the tool's
        // age limit to lie below 120 seconds, yet above the moment that passes between writing the
        // fresh file and starting the tool.
        const timespec old{::time(nullptr) - 120, 0};
        const timespec times[2] = {old, old};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    home.write_file(".local/share/com.brevane.quenfold/" + fresh, "secret");

    // The clean-up runs before the first request is read, so any harmless command will do.
    const CliRun run = run_cli("{\"command\":\"desktop_app_info\"}\n", home);
    ASSERT_EQ(run.lines.size(), 1u) << testing::PrintToString(run.lines);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
        left.push_back(entry.path().filename().string());
    }
    // Compares the whole directory, so it also shows that a plain start writes no state file of
    // its own there.
    EXPECT_EQ(left, std::vector<std::string>{fresh});
}

// The health request may still be running when quit_app is handled. The tool stops reading at once
// but waits for running replies, so request 1 is answered and request 3 is never read.
TEST(CommandsCli, QuitAppEndsTheToolAfterTheRepliesStillRunning) {
    quenfold::testing::TempDir home;
    CliRun run = run_cli(R"({"command":"engine_request","args":{"method":"health"}}
{"command":"quit_app"}
{"command":"desktop_app_info"}
)",
                         home);
    ASSERT_EQ(run.lines.size(), 2u) << testing::PrintToString(run.lines);
    // The run is not const here because operator[] may insert: a missing reply reads as an empty
    // string and fails the comparison instead of throwing.
    EXPECT_EQ(run.by_id["2"], R"({"id":2,"ok":null})");
    EXPECT_TRUE(run.by_id["1"].starts_with(R"({"id":1,"ok":{"codexConnected":false)"))
        << run.by_id["1"];
}

} // namespace

// Follows an update up to the last barrier: the manifest is offered, the package arrives with the
// right hash, and the signature, well formed but from another key, ends the install with an error.
TEST(CommandsCli, UpdateCheckReachesAnOfferAndAForeignSignatureStopsTheInstall) {
    namespace qa = quenfold::app_update;
    // Signed by a key of the test's own: the check only proves the signature decodes; the
    // install holds it against the built-in key.
    const qa::test::MinisignKey key;
    const quenfold::testing::TempDir home;
    // Any bytes will do. Hash and signature are both made from this same text, so the key is the
    // one thing that doesn't fit.
    const std::string package = "not really a package";
    qa::test::UpdateServer server;
    // The check offers this release only as long as it ranks as newer than the tool under test.
    nlohmann::json manifest = {{"schemaVersion", 1},
                               {"version", "0.1.14"},
                               {"buildNumber", "202612170001"},
                               {"artifacts",
                                {{qa::test::artifact_key("deb"),
                                  {{"url", server.url("/pkg/quenfold.deb")},
                                   {"sha256", qc::sha256_hex(package)},
                                   {"format", "deb"},
                                   {"signature", key.sign(home.write_file("pkg", package))}}}}}};
    qa::test::Reply reply;
    reply.body = manifest.dump();
    server.set("/fennow/quenfold/latest.json", reply);
    reply.body = package;
    server.set("/pkg/quenfold.deb", reply);

    // The install is sent once the check has answered: requests run side by side.
    const CliRun run =
        run_cli_in_turns({R"({"id":"c","command":"app_update_check","args":{"force":true}})",
                          R"({"id":"i","command":"app_update_install","window":"settings"})"},
                         home,
                         {{"QUENFOLD_UPDATE_ORIGIN", server.url("")},
                          {"SSL_CERT_FILE", server.ca_file().string()},
                          {"TMPDIR", home.path().string()}});
    ASSERT_EQ(run.lines.size(), 2u) << testing::PrintToString(run.lines);
    const auto checked = qc::parse_json(run.by_id.at(R"("c")")).value();
    EXPECT_EQ(checked["ok"]["state"], "update_available") << run.by_id.at(R"("c")");
    EXPECT_EQ(checked["ok"]["latestVersion"], "0.1.14");
    EXPECT_EQ(run.by_id.at(R"("i")"),
              R"({"id":"i","error":"Could not verify the update signature: The signature was )"
              R"(created with a different key than the one provided"})");
    // checking, update_available, downloading, error: each a line of its own.
    ASSERT_EQ(run.events.size(), 4u) << testing::PrintToString(run.events);
    // The first two events belong to the check and the last two to the install. The size assertion
    // above makes these indexes valid.
    EXPECT_TRUE(run.events[2].starts_with(
        R"({"event":"app-update-status","payload":{"state":"downloading",)"));
    EXPECT_TRUE(
        run.events[3].starts_with(R"({"event":"app-update-status","payload":{"state":"error",)"));
    // One fetch of the manifest and one of the package: the install works from the offer the check
    // found and doesn't ask for the manifest again.
    EXPECT_EQ(server.requests(), 2);
}

namespace {

// Puts a fake connector where the tool keeps its managed one and reads the status and both
// diagnostic reports through it.
TEST(CommandsCli, IntegrationCommandsRunTheManagedConnector) {
    quenfold::testing::TempDir home;
    const auto data = home.path() / ".local/share/com.brevane.quenfold";
    // copy_file doesn't create missing directories, so they have to exist first. It carries the
    // permissions over, which keeps the copy executable.
    std::filesystem::create_directories(data / "connector/current/bin");
    std::filesystem::copy_file(QF_FAKE_TETHERMILL, data / "connector/current/bin/tethermill");
    // There is an endpoint but no user and no token, so the status below says configured is false
    // although enhanced collection is on and active.
    home.write_file(".local/share/com.brevane.quenfold/service-integration.json",
                    R"({"endpoint":"https://ingest.example","enhancedEnabled":true})");
    // Maps the connector's arguments to what it prints: a run with "status codex" answers that the
    // plugin is installed and enabled.
    const auto scenario = home.write_file(
        "scenario.json", R"({"status codex":{"stdout":"Installed: yes\nEnabled: yes"},)"
                         R"("version":{"stdout":"Version: 1.2.3\nStatus: up to date"},)"
                         R"("list":{"stdout":"codex"}})");
    const CliRun run = run_cli(R"({"command":"integration_status"}
{"command":"integration_diagnostics","args":{"kind":"enhanced"}}
{"command":"integration_diagnostics","args":{"kind":"Basic"}}
{"command":"integration_diagnostics"}
)",
                               home, {{"QF_FAKE_TETHERMILL_SCENARIO", scenario.string()}});
    ASSERT_EQ(run.lines.size(), 4u) << testing::PrintToString(run.lines);

    // A rejected request has no "ok" member, so at() throws and the test fails right here.
    const auto status = qc::parse_json(run.by_id.at("1")).value().at("ok");
    EXPECT_EQ(status.at("endpoint"), "https://ingest.example");
    EXPECT_EQ(status.at("configured"), false);
    EXPECT_EQ(status.at("connectorInstalled"), true);
    EXPECT_EQ(status.at("enhancedState"), "active");
    EXPECT_EQ(status.at("enhancedMessage"),
              "tethermill is installed and the detected Agent integrations are enabled.");

    // The report joins its parts with blank lines. Its start and its end are pinned, the end being
    // the output of version, list and status in that order; what stands between them is left open.
    const std::string enhanced = qc::parse_json(run.by_id.at("2")).value().at("ok");
    EXPECT_TRUE(enhanced.starts_with("Quenfold Enhanced Collection Diagnostics\n\nPlatform: "
                                     "linux\n\nInstalled version: 1.2.3\n\n"))
        << enhanced;
    EXPECT_TRUE(enhanced.ends_with("\n\nVersion: 1.2.3\nStatus: up to date\n\ncodex\n\n"
                                   "Installed: yes\nEnabled: yes"))
        << enhanced;
    // This compares raw JSON text, so the \n in the raw strings is the two-character escape and
    // not a line break. The last piece needs the x delimiter because its text contains a closing
    // parenthesis followed by a quote, which would end a plain raw string.
    EXPECT_EQ(run.by_id.at("3"),
              R"({"id":3,"ok":"Quenfold Basic Collection Diagnostics\nPlatform: linux\n)"
              R"(Configured: false\nEndpoint: https://ingest.example\nState: disabled\n)"
              R"(Last collected: Never\nLast reported: Never\nLast error: None\n)"
              R"x(X-Token: stored in an Quenfold-owned file with mode 0600 (not displayed)"})x");
    EXPECT_EQ(run.by_id.at("4"), R"({"id":4,"error":"invalid args `kind` for command )"
                                 R"(`integration_diagnostics`: command integration_diagnostics )"
                                 R"(missing required key kind"})");
    // The version check went to the state file.
    const auto stored =
        qc::parse_json(quenfold::testing::read_file(data / "service-integration.json"));
    EXPECT_EQ(stored.value().at("enhancedVersion"), "1.2.3");
    // The connector's words "up to date" are stored as up_to_date.
    EXPECT_EQ(stored.value().at("enhancedVersionAvailability"), "up_to_date");
}

} // namespace

// Walks through switching enhanced collection on, adding an agent, updating the connector and
// clearing the basic selection. The steps must run in turns, since each relies on the state the
// one before it saved.
TEST(CommandsCli, EnhancedCommandsSetUpAgentsAndUpdateTheConnector) {
    quenfold::testing::TempDir home;
    const auto data = home.path() / ".local/share/com.brevane.quenfold";
    std::filesystem::create_directories(data / "connector/current/bin");
    std::filesystem::copy_file(QF_FAKE_TETHERMILL, data / "connector/current/bin/tethermill");
    home.write_file(".local/share/com.brevane.quenfold/service-integration.json",
                    R"({"endpoint":"https://ingest.example","userId":"u-1","userName":"Dana",)"
                    R"("basicEnabled":true})");
    home.write_file(".local/share/com.brevane.quenfold/service-integration.token", "tok-9");
    // The fake connector keeps its state in this file: 1.4.0 is installed and 1.5.0 available, so
    // an update is on offer until request 6. The test reads the file back at the end to see what
    // the connector was told.
    const auto plugins = home.write_file(
        "plugins.json", R"({"version":"1.4.0","latest":"1.5.0","doctor":true,"plugins":{}})");
    const CliRun run = run_cli_in_turns(
        {R"({"command":"integration_set_enhanced_enabled","args":{"enabled":true},)"
         R"("window":"tray-panel"})",
         R"({"command":"integration_migrate_collection_controls",)"
         R"("args":{"providerIds":["codex","claude"]}})",
         R"({"command":"integration_set_enhanced_enabled","window":"settings",)"
         R"("args":{"enabled":true,"providerIds":["claude"]}})",
         R"({"command":"integration_set_collection_provider_ids","window":"settings",)"
         R"("args":{"kind":"enhanced","providerIds":["claude","codex"]}})",
         R"({"command":"integration_refresh_enhanced_version","args":{"force":false}})",
         R"({"command":"integration_update_enhanced_connector","window":"settings"})",
         R"({"command":"integration_set_collection_provider_ids",)"
         R"("args":{"kind":"basic","providerIds":[]}})",
         R"({"command":"integration_set_collection_provider_ids","args":{"providerIds":[]}})"},
        home, {{"QF_FAKE_TETHERMILL_STATE", plugins.string()}});
    ASSERT_EQ(run.lines.size(), 8u) << testing::PrintToString(run.lines);
    auto ok = [&](const char* id) {
        return qc::parse_json(run.by_id.at(id)).value().at("ok");
    };

    // The same command is accepted in request 3, where the window is "settings"; the label alone
    // makes the difference.
    EXPECT_EQ(run.by_id.at("1"), R"({"id":1,"error":"Command `integration_set_enhanced_enabled` )"
                                 R"(can be used only from the settings window."})");
    // The short name "claude" is turned into the provider id claude_code, and the order given is
    // kept.
    EXPECT_EQ(ok("2").at("basicProviderIds"), nlohmann::json({"codex", "claude_code"}));
    const auto enabled = ok("3");
    EXPECT_EQ(enabled.at("enhancedState"), "active");
    EXPECT_EQ(enabled.at("enhancedProviderIds"), nlohmann::json({"claude_code"}));
    EXPECT_EQ(enabled.at("enhancedRestartRequired"), true);
    const auto added = ok("4");
    EXPECT_EQ(added.at("enhancedProviderIds"), nlohmann::json({"claude_code", "codex"}));
    EXPECT_EQ(added.at("enhancedRestartRequired"), true);
    EXPECT_EQ(added.at("enhancedVersionAvailability"), "update_available");
    // Checked moments ago by the setup: answered from the record.
    EXPECT_EQ(ok("5").at("enhancedVersion"), "1.4.0");
    const auto updated = ok("6");
    EXPECT_EQ(updated.at("enhancedVersion"), "1.5.0");
    EXPECT_EQ(updated.at("enhancedVersionAvailability"), "up_to_date");
    EXPECT_EQ(updated.at("enhancedUpdateError"), nullptr);
    // The state file started with basic collection on; choosing an empty list of providers
    // switches it off.
    EXPECT_EQ(ok("7").at("basicEnabled"), false);
    EXPECT_EQ(run.by_id.at("8"),
              R"({"id":8,"error":"invalid args `kind` for command )"
              R"(`integration_set_collection_provider_ids`: command )"
              R"(integration_set_collection_provider_ids missing required key kind"})");

    // The connector knows its plugins by the short names, so claude_code is looked up as "claude"
    // here. The token was seeded in its own file and must have reached both plugins.
    const auto connector = qc::parse_json(quenfold::testing::read_file(plugins)).value();
    for (const char* plugin : {"codex", "claude"}) {
        EXPECT_EQ(connector["plugins"][plugin]["enabled"], true) << plugin;
        EXPECT_EQ(connector["plugins"][plugin]["config"]["x-token"], "tok-9") << plugin;
    }
    const auto stored =
        qc::parse_json(quenfold::testing::read_file(data / "service-integration.json")).value();
    EXPECT_EQ(stored.at("enhancedEnabled"), true);
    EXPECT_EQ(stored.at("enhancedVersion"), "1.5.0");
    // The empty choice is stored as an empty list, not left out.
    EXPECT_EQ(stored.at("basicProviderIds"), nlohmann::json::array());
}

TEST(CommandsCli, BasicCollectionCommandsExportToTheEndpoint) {
    // The handler runs on a server thread, so it and the checks at the end share this lock.
    std::mutex mutex;
    std::vector<std::string> bodies;
    std::vector<std::string> tokens;
    // After what its handler uses, so it stops before that goes.
    quenfold::testing::HttpsServer server;
    // The saved endpoint ends in /base/otel/v1/metrics, yet the post is expected here: the tool
    // keeps the /base prefix and replaces the rest with the write path.
    server.server().Post("/base/v1/write/otel-metrics",
                         [&](const httplib::Request& req, httplib::Response& res) {
                             std::lock_guard lock(mutex);
                             bodies.push_back(req.body);
                             tokens.push_back(req.get_header_value("X-Token"));
                             res.status = 204;
                         });
    quenfold::testing::TempDir home;
    const auto data = home.path() / ".local/share/com.brevane.quenfold";
    home.write_file(".local/share/com.brevane.quenfold/service-integration.json",
                    R"({"endpoint":")" + server.base_url() +
                        R"(/base/otel/v1/metrics","userId":"u-1","userName":"Dana"})");
    home.write_file(".local/share/com.brevane.quenfold/service-integration.token", "tok-9");
    const std::string usage =
        R"({"snapshots":[{"providerId":"claude_code","displayName":"Claude Code",)"
        R"("tokenUsage":{"value":{"lifetime":4200}}}]})";
    // Report while off, switch on, enable with usage, report again, switch off, and a call without
    // its argument. Of these, just the third sends anything: the first finds collection disabled,
    // and the fourth comes too soon after the third.
    const CliRun run = run_cli_in_turns(
        {R"({"id":1,"command":"integration_report_basic","args":{"usage":)" + usage + "}}",
         R"({"id":2,"command":"integration_set_basic_enabled","args":{"enabled":true}})",
         R"({"id":3,"command":"integration_enable_basic","args":{"usage":)" + usage + "}}",
         R"({"id":4,"command":"integration_report_basic","args":{"usage":)" + usage + "}}",
         R"({"id":5,"command":"integration_set_basic_enabled","args":{"enabled":false}})",
         R"({"id":6,"command":"integration_set_basic_enabled"})"},
        home, {{"SSL_CERT_FILE", server.ca_file().string()}});
    ASSERT_EQ(run.lines.size(), 6u) << testing::PrintToString(run.lines);
    auto reply = [&](const char* id) {
        return qc::parse_json(run.by_id.at(id)).value();
    };
    EXPECT_EQ(reply("1").at("ok").at("basicState"), "disabled");
    EXPECT_EQ(reply("2").at("ok").at("basicState"), "starting");
    EXPECT_EQ(reply("3").at("ok").at("basicState"), "active");
    // A throttled report leaves the time of the last real one unchanged.
    EXPECT_EQ(reply("4").at("ok").at("lastBasicReportedAt"),
              reply("3").at("ok").at("lastBasicReportedAt"));
    EXPECT_EQ(reply("5").at("ok").at("basicEnabled"), false);
    EXPECT_EQ(run.by_id.at("6"), R"({"id":6,"error":"invalid args `enabled` for command )"
                                 R"(`integration_set_basic_enabled`: command )"
                                 R"(integration_set_basic_enabled missing required key enabled"})");

    std::lock_guard lock(mutex);
    ASSERT_EQ(bodies.size(), 1u); // the throttled report sent nothing
    EXPECT_EQ(tokens[0], "tok-9");
    const auto decoded =
        qc::parse_json(quenfold::integration::testing::decode_otlp_json(bodies[0])).value();
    const auto& resource = decoded.at("resourceMetrics").at(0);
    std::vector<std::string> attributes;
    for (const auto& kv : resource.at("resource").at("attributes")) {
        attributes.push_back(kv.at("key").get<std::string>() + "=" +
                             kv.at("value").at("stringValue").get<std::string>());
    }
    // Order counts here. User id and name come from the state file and the provider's name from
    // the usage; the plan is "unknown" because the usage names none. The extra parentheses keep
    // the macro from splitting its arguments at the commas inside the braces.
    EXPECT_EQ(attributes,
              (std::vector<std::string>{"service.name=quenfold", "agent.type=claude_code",
                                        "provider=claude_code", "provider.instance=default",
                                        "provider.name=Claude Code", "collection.tier=basic",
                                        "schema_version=1", "user_id=u-1", "user_name=Dana",
                                        "subscription.plan=unknown"}));
    std::vector<std::string> gauges;
    // OTLP's JSON form writes 64-bit integers as strings, so asInt is read as text.
    for (const auto& metric : resource.at("scopeMetrics").at(0).at("metrics")) {
        gauges.push_back(metric.at("name").get<std::string>() + "=" +
                         metric.at("gauge").at("dataPoints").at(0).at("asInt").get<std::string>());
    }
    EXPECT_EQ(gauges, (std::vector<std::string>{"quenfold.collector.up=1",
                                                "quenfold.tokens.lifetime=4200"}));
    const auto stored =
        qc::parse_json(quenfold::testing::read_file(data / "service-integration.json")).value();
    // The report time was saved, and switching collection off afterwards did not clear it.
    EXPECT_EQ(stored.at("lastBasicReportedAt"), reply("3").at("ok").at("lastBasicReportedAt"));
}

// Connect, install the connector from the loopback origin, enable two agents, update the
// connector and disconnect, as the settings window does it.
TEST(CommandsCli, ConnectInstallEnableUpdateAndDisconnect) {
    quenfold::testing::TempDir home;
    const std::string script =
        quenfold::testing::read_file(std::filesystem::path(QF_INTEGRATION_FIXTURES) / "install.sh");
    int downloads = 0;
    // After what its handler uses, so it stops before that goes.
    quenfold::testing::HttpsServer origin;
    origin.server().Get("/tethermill/install.sh",
                        [&](const httplib::Request&, httplib::Response& res) {
                            ++downloads;
                            res.set_content(script, "text/x-sh");
                        });
    const auto data = home.path() / ".local/share/com.brevane.quenfold";
    // A profile with a line of the user's own, to show at the end that installing and
    // disconnecting leave it as it was.
    home.write_file(".profile", "export EDITOR=vi\n");
    const auto token_file = home.write_file("token.txt", "tok-e2e");
    // Version 2.0.1 is installed with 2.1.0 available, which gives the offer after the install and
    // the result of the update.
    const auto plugins = home.write_file(
        "plugins.json",
        R"({"version":"2.0.1","latest":"2.1.0","update_to":"2.1.0","doctor":true,"plugins":{}})");
    const auto config = home.write_file("conn.json", R"({"endpoint":"https://ingest.example"})");
    // The origin setting sends the download to the loopback server, and the certificate file makes
    // its test certificate acceptable.
    const std::map<std::string, std::string> env = {
        {"SSL_CERT_FILE", origin.ca_file().string()},
        {"QUENFOLD_CONNECTOR_ORIGIN", origin.base_url()},
        {"QF_FAKE_TETHERMILL_BIN", QF_FAKE_TETHERMILL},
        {"QF_FAKE_TETHERMILL_STATE", plugins.string()},
        {"QF_FAKE_TETHERMILL_LOG", (home.path() / "runs.jsonl").string()},
        {"QF_INSTALL_LOG", (home.path() / "install-args.txt").string()},
        {"QF_EXPECTED_TOKEN_FILE", token_file.string()}};
    // The inner braces make a list of one path, as the tool requires. The grant is for the
    // settings window, so the read request that follows has to name the same window.
    const nlohmann::json drop = {
        {"id", "drop"}, {"drop", {config.string()}}, {"window", "settings"}};
    const CliRun run = run_cli_in_turns(
        {R"({"id":"wrong","command":"integration_save_configuration","window":"tray-panel",)"
         R"("args":{"endpoint":"https://a","xToken":"t","userId":"u","userName":"n"}})",
         drop.dump(),
         nlohmann::json{{"id", "read"},
                        {"command", "read_configuration_file"},
                        {"window", "settings"},
                        {"args", {{"path", config.string()}}}}
             .dump(),
         R"({"id":"save","command":"integration_save_configuration","window":"settings",)"
         R"("args":{"endpoint":" HTTPS://Ingest.Example/ ","xToken":"tok-e2e","userId":"u-1",)"
         R"("userName":"Dana"}})",
         R"({"id":"install","command":"integration_install_enhanced_connector",)"
         R"("window":"settings"})",
         R"({"id":"enable","command":"integration_set_enhanced_enabled","window":"settings",)"
         R"("args":{"enabled":true,"providerIds":["codex","claude"]}})",
         R"({"id":"update","command":"integration_update_enhanced_connector",)"
         R"("window":"settings"})",
         R"({"id":"off","command":"integration_disconnect","window":"settings"})",
         R"({"id":"again","command":"integration_disconnect","window":"settings"})"},
        home, env);
    ASSERT_EQ(run.lines.size(), 9u) << testing::PrintToString(run.lines);

    EXPECT_EQ(run.by_id.at(R"("drop")"), R"({"id":"drop","ok":null})");
    EXPECT_EQ(run.by_id.at(R"("wrong")"),
              R"({"id":"wrong","error":"Command `integration_save_configuration` can be used )"
              R"(only from the settings window."})");
    EXPECT_EQ(qc::parse_json(run.by_id.at(R"("read")")).value().at("ok"),
              R"({"endpoint":"https://ingest.example"})");
    const auto saved = qc::parse_json(run.by_id.at(R"("save")")).value().at("ok");
    EXPECT_EQ(saved.at("endpoint"), "https://ingest.example");
    EXPECT_EQ(saved.at("configured"), true);

    const auto installed = qc::parse_json(run.by_id.at(R"("install")")).value();
    ASSERT_TRUE(installed.contains("ok")) << installed.dump();
    EXPECT_EQ(installed["ok"].at("connectorInstalled"), true);
    EXPECT_EQ(installed["ok"].at("enhancedVersion"), "2.0.1");
    EXPECT_EQ(installed["ok"].at("enhancedVersionAvailability"), "update_available");
    // Counted after the whole run, so the later update didn't fetch the script again either.
    EXPECT_EQ(downloads, 1);

    const auto enabled = qc::parse_json(run.by_id.at(R"("enable")")).value();
    ASSERT_TRUE(enabled.contains("ok")) << enabled.dump();
    EXPECT_EQ(enabled["ok"].at("enhancedState"), "active");
    EXPECT_EQ(enabled["ok"].at("enhancedProviderIds"), nlohmann::json({"codex", "claude_code"}));
    EXPECT_EQ(enabled["ok"].at("enhancedRestartRequired"), true);
    EXPECT_EQ(enabled["ok"].at("enhancedVersionAvailability"), "update_available");
    // Each agent's plugin got the saved connection.
    std::vector<std::string> commands;
    // The fake connector logs each run as a JSON object on its own line. The arguments are joined
    // with spaces, so ["version","-u"] becomes "version -u" and can be compared as one string.
    std::istringstream log(quenfold::testing::read_file(home.path() / "runs.jsonl"));
    for (std::string line; std::getline(log, line);) {
        const auto entry = nlohmann::json::parse(line);
        std::string joined;
        for (const auto& arg : entry.at("argv")) {
            joined += (joined.empty() ? "" : " ") + arg.get<std::string>();
        }
        commands.push_back(joined);
    }
    for (const char* plugin : {"codex", "claude"}) {
        const std::string name = plugin;
        // Checks that each command was run, not in which order. The config line must carry the
        // normalised endpoint, and the remove line comes from the disconnect.
        for (const std::string& expected :
             {"install " + name,
              "config " + name +
                  " edit --endpoint https://ingest.example --x-token tok-e2e --tag user_id=u-1 "
                  "--tag user_name=Dana",
              "enable " + name, "doctor " + name, "remove " + name}) {
            EXPECT_NE(std::find(commands.begin(), commands.end(), expected), commands.end())
                << expected;
        }
    }
    const auto updated = qc::parse_json(run.by_id.at(R"("update")")).value();
    ASSERT_TRUE(updated.contains("ok")) << updated.dump();
    EXPECT_EQ(updated["ok"].at("enhancedVersion"), "2.1.0");
    EXPECT_EQ(updated["ok"].at("enhancedLatestVersion"), "2.1.0");
    EXPECT_EQ(updated["ok"].at("enhancedVersionAvailability"), "up_to_date");
    EXPECT_EQ(updated["ok"].at("enhancedUpdateError"), nullptr);
    EXPECT_NE(std::find(commands.begin(), commands.end(), "version -u"), commands.end());

    const auto off = qc::parse_json(run.by_id.at(R"("off")")).value();
    ASSERT_TRUE(off.contains("ok")) << off.dump();
    EXPECT_EQ(off["ok"].at("configured"), false);
    EXPECT_EQ(off["ok"].at("connectorInstalled"), false);
    EXPECT_EQ(off["ok"].at("enhancedProviderIds"), nlohmann::json::array());
    // The agent integration was removed through the connector before it went.
    const auto connector = qc::parse_json(quenfold::testing::read_file(plugins)).value();
    // A plugin that is absent counts as not installed, so this passes whether the entry was
    // cleared or deleted; the last check below insists on deletion.
    EXPECT_FALSE(
        connector["plugins"].value("codex", nlohmann::json::object()).value("installed", false))
        << connector.dump();
    const auto again = qc::parse_json(run.by_id.at(R"("again")")).value();
    // Disconnecting twice is allowed: the second call succeeds and reports the same status.
    EXPECT_EQ(again["ok"], off["ok"]);
    EXPECT_EQ(quenfold::testing::read_file(home.path() / ".profile"), "export EDITOR=vi\n");
    EXPECT_FALSE(std::filesystem::exists(data / "connector"));
    EXPECT_FALSE(std::filesystem::exists(data / "service-integration.token"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".tethermill/config.json"));
    // Disconnect removed both agents' plugins.
    EXPECT_EQ(qc::parse_json(quenfold::testing::read_file(plugins)).value()["plugins"],
              nlohmann::json::object());
}
