/*
 * Tests how the connector program is run and how its text output is read. The first part feeds
 * fixed strings to the parsers for versions, values, redaction and plugin choice. The rest builds
 * a search path, so that the connector finds the Codex executable, and runs a scripted connector
 * that records its arguments, input, environment and times. Runs on one state share a process
 * lock, and a temporary alias directory lives as long as the prepared path. Tests therefore also
 * check for overlap and for leftovers in the temporary directory.
 */
#include "fixture.hpp"

#include <quenfold/integration/connector.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace quenfold::integration {
namespace {

using testing::Fixture;
using namespace std::chrono_literals;
const std::string k_bullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// Keys ignore case, the first of two equal keys wins, and only the first word of the release is
// kept. A Status line can settle the availability even when the release is unknown. Without one,
// the two versions are compared: 1.10.0 is newer than 1.9.9. With neither a status nor a release
// the answer is "unavailable". Both versions are cut to 120 characters.
TEST(ConnectorVersion, ParsesVersionLatestReleaseAndAvailability) {
    struct Case {
        std::string output;
        std::string version;
        std::optional<std::string> latest;
        std::string availability;
    };
    const std::vector<Case> cases = {
        {"Version: 1.4.2\nLatest release: 1.5.0 (2025-01-02)\nStatus: Update available", "1.4.2",
         "1.5.0", "update_available"},
        {"VERSION : 1.5.0\nlatest release: 1.5.0", "1.5.0", "1.5.0", "up_to_date"},
        {"Version: 1.5.0\nLatest release: Unavailable (network error)", "1.5.0", std::nullopt,
         "unavailable"},
        {"Version: 1.5.0\nLatest release: Unavailable\nStatus: Up to date", "1.5.0", std::nullopt,
         "up_to_date"},
        {"Version: 1.5.0", "1.5.0", std::nullopt, "unavailable"},
        {"Version: 1.5.0\r\nStatus: Up to date\r\n", "1.5.0", std::nullopt, "up_to_date"},
        {"Version: 1.9.9\nLatest release: v1.10.0", "1.9.9", "v1.10.0", "update_available"},
        {"Version: 2.0\nVersion: 3.0\nLatest release: 2.5", "2.0", "2.5", "update_available"},
        {"Version: " + std::string(130, 'a') + "\nLatest release: " + std::string(121, 'b'),
         std::string(120, 'a'), std::string(120, 'b'), "update_available"}, // text order
    };
    for (const auto& c : cases) {
        auto report = parse_connector_version(c.output);
        ASSERT_TRUE(report) << c.output;
        EXPECT_EQ(report->version, c.version) << c.output;
        EXPECT_EQ(report->latest_version, c.latest) << c.output;
        EXPECT_EQ(report->availability, c.availability) << c.output;
    }
    // A "Version:" line with nothing but blanks after it counts as missing.
    for (const char* missing : {"Latest release: 1.0", "Version:   \nStatus: ok", ""}) {
        EXPECT_EQ(parse_connector_version(missing).error(),
                  "The Connector version output did not contain an installed version.");
    }
}

// Numbers are compared piece by piece and missing pieces count as 0, so "2" equals "2.0.0". A
// suffix has no rank of its own: "1.10.0-beta.2" gives 1, 10, 0, 2 and beats 1, 10, 0 through its
// last number. Names without numbers are compared as text. The twenty-digit piece does not fit 64
// bits, which leaves 1 against 0, 2.
TEST(ConnectorVersion, ComparesNumbersThenText) {
    struct Case {
        const char* candidate;
        const char* installed;
        bool newer;
    };
    const Case cases[] = {
        {"1.10.0", "1.9.9", true},
        {"2", "2.0.0", false},
        {"vV2.1", "2.0", true},
        {"1.10.0-beta.2", "1.10.0", true},
        {"nightly", "beta", true},
        {"Beta", "nightly", false},
        {"1.0", "1.0", false},
        {"1.0.1", "1", true},
        {"99999999999999999999.1", "0.2", true}, // the overflowing piece is skipped
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_versions(c.candidate, c.installed), c.newer)
            << c.candidate << " vs " << c.installed;
    }
    // The empty piece and "y" give nothing, and "2x" gives its leading 2.
    EXPECT_EQ(version_number_parts(" v1..2x.y.3 "), (std::vector<std::uint64_t>{1, 2, 3}));
}

// A line that names the token in either spelling is replaced as a whole, even when no token is
// known, since the value after it may be one. A known token is masked wherever it occurs, so
// "Secret1c" keeps its "c". Line ends are unified, blank output gets a fixed sentence, and the
// text is cut to 4000 characters.
TEST(ConnectorOutput, RedactionMasksTokenAndTokenLinesAndBoundsTheText) {
    struct Case {
        std::string output;
        std::string token;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"a secret1 b secret1", "secret1", "a " + k_bullets + " b " + k_bullets},
        // The tool may print the token in another case; ASCII case is not compared.
        {"a SECRET1 b Secret1c", "sEcReT1", "a " + k_bullets + " b " + k_bullets + "c"},
        {"ok\nconfig x_token=abc\nX-TOKEN: abc\nend", "",
         "ok\nX-Token: " + k_bullets + "\nX-Token: " + k_bullets + "\nend"},
        {"line1\r\nline2\r\n", "", "line1\nline2"},
        {" \n\t \n", "", "No diagnostic output."},
        {"", "tok", "No diagnostic output."},
        {std::string(5000, 'z'), "", std::string(4000, 'z')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_connector_output(c.output, c.token), c.shown) << c.output;
    }
    // Characters, not bytes: 4000 two-byte letters survive whole.
    std::string greek;
    // Each letter takes two bytes in UTF-8. Of 4100 letters 4000 remain, so the result is 8000
    // bytes long.
    for (int i = 0; i < 4100; ++i) {
        greek += "\u03b1";
    }
    EXPECT_EQ(redact_connector_output(greek, "").size(), 8000u);
}

// The three values are stdout, stderr and the failed flag, which does not change the text. An
// empty stream adds no line break.
TEST(ConnectorOutput, TextJoinsTrimmedStreams) {
    EXPECT_EQ(connector_output_text({"  done \n", "", false}), "done");
    EXPECT_EQ(connector_output_text({"", "", true}), "");
    EXPECT_EQ(connector_output_text({"\n", " err ", true}), "err");
    EXPECT_EQ(connector_output_text({"out", "err", true}), "out\nerr");
    EXPECT_EQ(find_output_value("a\nKEY :  Value \nkey: second", "key"), "Value");
    // "keys" must not match "key". A key without a value gives an empty text, which differs from
    // the missing result for a line that has no colon.
    EXPECT_EQ(find_output_value("keys: x\nkey:", "key"), "");
    EXPECT_EQ(find_output_value("no colon here", "no colon here"), std::nullopt);
}

// A record whose selection was not initialised falls back to codex, while an initialised but empty
// selection means no plugin at all. The order of the ids is kept, "bogus" is dropped, and "claude"
// with "claude_code" gives a single "claude".
TEST(ConnectorPlugins, FollowTheSelection) {
    StoredIntegration r;
    EXPECT_EQ(enhanced_connector_plugins(r), std::vector<std::string>{"codex"});
    r.enhanced_provider_selection_initialized = true;
    EXPECT_TRUE(enhanced_connector_plugins(r).empty());
    r.enhanced_provider_ids = {"workbuddy", "claude", "bogus", "claude_code"};
    EXPECT_EQ(enhanced_connector_plugins(r), (std::vector<std::string>{"workbuddy", "claude"}));
}

TEST(ConnectorPath, OrdersDeduplicatesAndDropsRelativeEntries) {
    Fixture f;
    auto env = f.env();
    // Holds an empty entry, a relative one and the same directory spelled twice. "/opt//x" is
    // dropped as a repeat of "/opt/x/", and the spelling that came first is kept.
    env.set("PATH", "/usr/bin::/opt/x/:relative:/opt//x:/usr/local/bin/");
    f.codex = f.root.write_file("codexdir/codex", "#!/bin/sh\n", 0755);
    auto state = f.state(env);
    auto prepared = prepare_connector_path(*state);
    ASSERT_TRUE(prepared) << prepared.error();
    // The executable is already called codex, so its own directory can go first on the path and no
    // alias is needed.
    EXPECT_FALSE(prepared->alias_directory);
    EXPECT_EQ(prepared->codex_executable, f.codex);
    const std::string home = f.home.string();
    // The order is the Codex directory, the connector's bin, the PATH entries, the home entries
    // and then the system directories that are not there yet. /usr/bin and /usr/local/bin came
    // from PATH and are not repeated.
    EXPECT_EQ(prepared->path_value, (f.root.path() / "codexdir").string() + ":" +
                                        (f.data / "connector/current/bin").string() +
                                        ":/usr/bin:/opt/x/:/usr/local/bin/:" + home +
                                        "/.local/bin:" + home + "/bin:/bin:/usr/sbin:/sbin");

    // The Codex provider's own search path replaces PATH; no HOME, no home entries.
    env.erase("HOME");
    f.codex_child_path = "/c1:/c2";
    // Without a Codex executable the provider's search path is ignored and PATH is used again.
    f.codex.reset();
    auto without_codex = prepare_connector_path(*f.state(env));
    EXPECT_EQ(without_codex->path_value,
              (f.data / "connector/current/bin").string() +
                  ":/usr/bin:/opt/x/:/usr/local/bin/:/bin:/usr/sbin:/sbin");
    f.codex = f.root.path() / "codexdir/codex";
    auto with_codex = prepare_connector_path(*f.state(env));
    EXPECT_EQ(with_codex->path_value, (f.root.path() / "codexdir").string() + ":" +
                                          (f.data / "connector/current/bin").string() +
                                          ":/c1:/c2:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");

    f.codex_child_path.reset();
    // A colon in PATH merely separates two entries. The refusal below comes from the directory
    // "odd:dir", which cannot be written as one entry.
    env.set("PATH", "/has:colon");
    f.codex = f.root.write_file("odd:dir/codex-linux", "#!/bin/sh\n", 0755);
    auto refused = prepare_connector_path(*f.state(env));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Could not prepare the Connector PATH: path segment contains separator `:`");
    // This executable has another name and would need an alias, yet the failed call leaves no
    // directory behind.
    EXPECT_EQ(f.tmp_entries(), 0u);
}

TEST(ConnectorPath, AnotherCodexNameGetsAPrivateAliasThatGoesWithTheRecord) {
    Fixture f;
    f.codex = f.root.write_file("bin/codex-linux", "#!/bin/sh\n", 0755);
    auto state = f.state();
    // Kept outside the inner block, so the directory can be looked for after the prepared record
    // is gone.
    std::filesystem::path alias;
    {
        auto prepared = prepare_connector_path(*state);
        ASSERT_TRUE(prepared);
        ASSERT_TRUE(prepared->alias_directory);
        alias = *prepared->alias_directory;
        EXPECT_EQ(alias.parent_path(), f.tmp);
        // rfind with position 0 tests for a prefix. The name carries the process id and then a
        // part that the test leaves open.
        EXPECT_EQ(alias.filename().string().rfind(
                      "quenfold-codex-" + std::to_string(::getpid()) + "-", 0),
                  0u);
        // The link inside is called codex, the name a search through the path looks for. The alias
        // directory therefore stands ahead of the executable's own.
        EXPECT_EQ(std::filesystem::read_symlink(alias / "codex"), *f.codex);
        EXPECT_EQ(prepared->path_value.rfind(
                      alias.string() + ":" + (f.root.path() / "bin").string() + ":", 0),
                  0u);
    }
    EXPECT_FALSE(std::filesystem::exists(alias));

    // A temporary directory that cannot hold it.
    auto env = f.env();
    env.set("TMPDIR", (f.root.path() / "missing").string());
    auto failed = prepare_connector_path(*f.state(env));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Could not prepare the Codex command directory: No such file or "
                              "directory (os error 2)");
}

// A command that exits with a failure is still a result, with failed set; an error is returned
// when no usable result exists. Output is handed over as printed, without trimming.
TEST(ConnectorRunner, PassesArgumentsInputAndEnvironmentAndCleansUp) {
    Fixture f;
    f.install_connector();
    // The name differs from codex, so these runs need an alias directory. It is expected at the
    // front of the recorded PATH and gone at the end.
    f.codex = f.root.write_file("bin/codex-x", "#!/bin/sh\n", 0755);
    f.set_scenario({{"status codex", {{"stdout", "  Installed: yes\n"}, {"stderr", "warn\n"}}},
                    {"install codex", {{"exit", 3}}}});
    auto state = f.state();
    auto status = run_connector_command(*state, {"status", "codex"}, std::nullopt, 20s);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->stdout_text, "  Installed: yes\n");
    EXPECT_EQ(status->stderr_text, "warn\n");
    EXPECT_FALSE(status->failed);
    auto install = run_connector_command(*state, {"install", "codex"}, "Y\n", 20s);
    ASSERT_TRUE(install);
    EXPECT_TRUE(install->failed);

    // Runs a shell in place of the connector with one more environment variable. The fake
    // connector does not see this run, so two recorded runs remain.
    auto installer = run_connector_process(
        *state,
        ConnectorCommand{"/bin/sh", {"-c", "printf %s \"$X_TOKEN\"; exit 0"}, {{"X_TOKEN", "t0k"}}},
        std::nullopt, 20s);
    ASSERT_TRUE(installer);
    EXPECT_EQ(installer->stdout_text, "t0k");

    const auto runs = f.runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["argv"], nlohmann::json({"status", "codex"}));
    // No input means an empty standard input that ends at once, so the connector cannot wait for
    // it.
    EXPECT_EQ(runs[0]["stdin"], "");
    EXPECT_EQ(runs[1]["stdin"], "Y\n");
    const std::string path = runs[0]["env"]["PATH"];
    EXPECT_EQ(path.rfind(f.tmp.string() + "/quenfold-codex-", 0), 0u) << path;
    EXPECT_EQ(runs[0]["env"]["HOME"], f.home.string());
    EXPECT_FALSE(runs[0]["env"].contains("X_TOKEN"));
    EXPECT_EQ(f.tmp_entries(), 0u);
}

// Two known messages are matched without regard to case and replaced by a sentence with advice.
// The run must also have failed: the same "unknown command" text with exit code 0 stays an
// ordinary result. Other failures, including death by a signal, come back as a result with failed
// set.
TEST(ConnectorRunner, FixedSentencesForKnownFailures) {
    Fixture f;
    f.install_connector();
    f.set_scenario({
        {"config codex",
         {{"stderr", "Error: Unknown Command \"CONFIG\" for tethermill"}, {"exit", 1}}},
        {"config claude", {{"stdout", "unknown command \"config\""}, {"exit", 0}}},
        {"enable codex",
         {{"stderr", "exec: \"codex\": Executable file not found in $PATH"}, {"exit", 1}}},
        {"enable claude", {{"stderr", "exec: \"codex\": permission denied"}, {"exit", 1}}},
        {"doctor codex", {{"signal", 9}}},
    });
    auto state = f.state();
    EXPECT_EQ(run_connector_command(*state, {"config", "codex"}, std::nullopt, 20s).error(),
              "The connector version is too old. Update the connector, then try enabling the "
              "Agent again.");
    auto fine = run_connector_command(*state, {"config", "claude"}, std::nullopt, 20s);
    ASSERT_TRUE(fine);
    EXPECT_FALSE(fine->failed);
    EXPECT_EQ(run_connector_command(*state, {"enable", "codex"}, std::nullopt, 20s).error(),
              "Could not find a runnable Codex executable. Check the Codex installation, then "
              "retry enabling enhanced collection. See diagnostics for the detected path.");
    auto other = run_connector_command(*state, {"enable", "claude"}, std::nullopt, 20s);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->failed);
    auto killed = run_connector_command(*state, {"doctor", "codex"}, std::nullopt, 20s);
    ASSERT_TRUE(killed);
    EXPECT_TRUE(killed->failed);
}

TEST(ConnectorRunner, MissingUnstartableAndPoisoned) {
    Fixture f;
    // An exception that leaves the locked section poisons the lock, and later runs on this state
    // are refused.
    auto state = f.state();
    // Not installed is answered before the lock: even a poisoned lock gives it.
    EXPECT_THROW(state->connector_process_lock.with([](std::monostate&) { throw 1; }), int);
    EXPECT_EQ(run_connector_command(*state, {"version"}, std::nullopt, 20s).error(),
              "tethermill is not installed.");
    f.install_connector();
    EXPECT_EQ(run_connector_command(*state, {"version"}, std::nullopt, 20s).error(),
              "Connector process lock was poisoned.");

    // A new state has a lock of its own, so this run gets as far as starting the process. Without
    // the execute permission the start then fails.
    auto fresh = f.state();
    std::filesystem::permissions(fresh->paths.connector_executable,
                                 std::filesystem::perms::owner_read |
                                     std::filesystem::perms::owner_write);
    EXPECT_EQ(run_connector_command(*fresh, {"version"}, std::nullopt, 20s).error(),
              "Could not start the Connector process: Permission denied (os error 13)");
    EXPECT_TRUE(f.runs().empty());
}

TEST(ConnectorRunner, DeadlineKillsTheGroupAndRemovesTheAlias) {
    Fixture f;
    f.install_connector();
    f.codex = f.root.write_file("bin/codex-x", "#!/bin/sh\n", 0755);
    // Both the connector and the process it starts would last 30 s. Killing the connector alone
    // would leave the other one running.
    f.set_scenario({{"default", {{"sleep_ms", 30000}, {"grandchild_ms", 30000}}}});
    auto state = f.state();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_connector_command(*state, {"version"}, std::nullopt, 1s).error(),
              "The Connector operation timed out.");
    // Far below the 30 s sleep, with room above the 1 s deadline for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(f.tmp_entries(), 0u);
}

TEST(ConnectorRunner, AGrandchildHoldingTheOutputCannotHangTheRun) {
    Fixture f;
    f.install_connector();
    // The connector exits at once, but the process it started keeps the output pipe open, so
    // reading up to the end of the stream would take 30 s.
    f.set_scenario({{"default", {{"stdout", "done\n"}, {"grandchild_ms", 30000}}}});
    auto state = f.state();
    // Limits how long the runner goes on reading once the connector has exited. What was read by
    // then is returned as a normal, successful result.
    state->output_drain = 200ms;
    const auto start = std::chrono::steady_clock::now();
    auto ran = run_connector_command(*state, {"list"}, std::nullopt, 20s);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->stdout_text, "done\n");
    EXPECT_FALSE(ran->failed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ConnectorRunner, KeepsTheTailOfAHugeStream) {
    Fixture f;
    f.install_connector();
    // The filler of 5 MiB is larger than the cap, and "END" is printed after it.
    f.set_scenario({{"default", {{"stdout_fill", 5 * 1024 * 1024}, {"stdout", "END"}}}});
    auto state = f.state();
    auto ran = run_connector_command(*state, {"list"}, std::nullopt, 20s);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->stdout_text.size(), k_connector_stream_cap);
    // The last filler character and "END" are still there, so the excess was cut from the front,
    // where it costs least: errors tend to come last.
    EXPECT_EQ(ran->stdout_text.substr(ran->stdout_text.size() - 4), "xEND");
}

// Which of the two runs goes first is left open. The sleep of 300 ms makes an overlap visible, and
// the recorded times must show the first run ending before the second starts.
TEST(ConnectorRunner, TwoConcurrentRunsNeverOverlap) {
    Fixture f;
    f.install_connector();
    f.set_scenario({{"default", {{"sleep_ms", 300}}}});
    auto state = f.state();
    std::thread other([&] { (void)run_connector_command(*state, {"a"}, std::nullopt, 20s); });
    (void)run_connector_command(*state, {"b"}, std::nullopt, 20s);
    other.join();
    const auto runs = f.runs();
    ASSERT_EQ(runs.size(), 2u);
    const std::int64_t first_end = runs[0]["end_ns"];
    const std::int64_t second_start = runs[1]["start_ns"];
    EXPECT_LE(first_end, second_start);
}

TEST(ConnectorVersion, ReadVersionMasksTheTokenInAFailedRun) {
    Fixture f;
    f.install_connector();
    f.set_scenario({{"version", {{"stderr", "bad token s3cret given"}, {"exit", 2}}}});
    auto state = f.state();
    // The mask needs the stored token, so it is saved before the failing run.
    ASSERT_TRUE(write_stored_token(*state, "s3cret"));
    EXPECT_EQ(read_connector_version(*state).error(), "bad token " + k_bullets + " given");
    f.set_scenario({{"version", {{"stdout", "Version: 2.1.0\nStatus: up to date"}}}});
    auto report = read_connector_version(*state);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->version, "2.1.0");
    StoredIntegration r;
    // An old value that the new report does not contain. Storing the report must clear it, or a
    // release from an earlier check would stay on show.
    r.enhanced_latest_version = "9";
    store_connector_version(r, *report);
    EXPECT_EQ(r.enhanced_version, "2.1.0");
    EXPECT_EQ(r.enhanced_latest_version, std::nullopt);
    EXPECT_EQ(r.enhanced_version_availability, "up_to_date");
}

} // namespace
} // namespace quenfold::integration
