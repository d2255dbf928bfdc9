/*
 * Checks the probe, which runs candidates with --version until one succeeds, and the report it
 * leaves behind. Small shell scripts play the codex binary: they fail, get killed, hang or answer.
 * The report and the login shell cache are shared by the whole process, so tests reset the cache
 * where it matters and read the report right after the probe they mean. The last test covers the
 * PATH given to a child process, which is put together from the binary's location, the cached
 * shell path and the environment.
 */
#include "quenfold/codex/probe.hpp"

#include <quenfold/testing/temp_dir.hpp>

#include <gtest/gtest.h>

namespace {

using namespace quenfold::codex;
using nlohmann::json;
using quenfold::testing::TempDir;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

// The empty tail keeps the login shell out of it, so the report says "not_queried" unless a test
// asks the shell itself.
CodexCandidates only(PathList list) {
    return CodexCandidates(std::move(list), [] { return PathList{}; });
}

Environment plain_env() {
    Environment env;
    env.set("PATH", "/usr/bin:/bin");
    return env;
}

json attempt(const fs::path& path, json error) {
    return {{"error", std::move(error)}, {"path", path.native()}};
}

// Kept first: the report slot is process-wide.
TEST(Probe, ReportBeforeAnyProbeIsNotChecked) {
    EXPECT_EQ(last_codex_discovery_report(), (json{{"status", "not_checked"}}));
}

TEST(Probe, OutcomesAreReported) {
    TempDir dir;
    // The shell summary in the report comes from a process-wide cache, so it is cleared before
    // "not_queried" can be expected.
    reset_login_shell_path_cache();
    auto fails = dir.write_file("fails/codex", "#!/bin/sh\nexit 1\n", 0755);
    // The script kills itself, so it ends by a signal and has no exit status. The report words the
    // two endings differently.
    auto killed = dir.write_file("killed/codex", "#!/bin/sh\nkill -9 $$\n", 0755);
    auto missing = dir.path() / "missing/codex";
    // Succeeds just when the first argument is --version, which also proves that the probe passes
    // it.
    auto works = dir.write_file("works/codex", "#!/bin/sh\n[ \"$1\" = --version ]\n", 0755);

    // An empty list gives "not_found", while candidates that were tried and failed give
    // "probe_failed" below.
    auto none = probe_codex_binary(only({}), plain_env(), {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), CodexClientError::not_found());
    EXPECT_EQ(last_codex_discovery_report(), (json{{"attempts", json::array()},
                                                   {"binary", nullptr},
                                                   {"shell_path", {{"status", "not_queried"}}},
                                                   {"status", "not_found"}}));

    EXPECT_FALSE(probe_codex_binary(only({fails, killed, missing}), plain_env(), {}));
    EXPECT_EQ(
        last_codex_discovery_report(),
        (json{{"attempts",
               {attempt(fails, "--version failed: exit status: 1"),
                attempt(killed, "--version failed: signal: 9 (SIGKILL)"),
                attempt(missing,
                        "could not execute --version: No such file or directory (os error 2)")}},
              {"binary", nullptr},
              {"shell_path", {{"status", "not_queried"}}},
              {"status", "probe_failed"}}));

    // The tenth answers after nine failures; only eight attempts are kept.
    PathList ten(9, fails);
    ten.push_back(works);
    auto found = probe_codex_binary(only(ten), plain_env(), {});
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, works);
    auto report = last_codex_discovery_report();
    EXPECT_EQ(report["status"], "found");
    EXPECT_EQ(report["binary"], works.native());
    EXPECT_EQ(report["attempts"].size(), 8u);

    // Only the exit status counts: a helper left holding the output changes nothing.
    auto lingers = dir.write_file("lingers/codex", "#!/bin/sh\n/bin/sleep 3 &\nexit 0\n", 0755);
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(probe_codex_binary(only({lingers}), plain_env(), {}));
    // The helper sleeps for 3 seconds and holds the output open, so a probe that waited for the
    // output to close would miss this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1500));
}

TEST(Probe, HangingCandidatesShareTheBudget) {
    TempDir dir;
    // exec replaces the shell with sleep, so stopping the candidate stops the sleep itself and
    // leaves no child behind.
    auto hang = dir.write_file("hang/codex", "#!/bin/sh\nexec /bin/sleep 30\n", 0755);
    ProbeOptions options;
    // The time runs out as 200 + 200 + 100 ms. The third attempt is cut short by the total budget
    // and the last two of the five candidates are not started, hence three attempts in the report.
    options.budget = milliseconds(500);
    options.per_candidate = milliseconds(200);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe_codex_binary(only(PathList(5, hang)), plain_env(), options));
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, milliseconds(500));
    EXPECT_LT(elapsed, milliseconds(1500));
    // The text names 3 seconds whatever the limit was; here it was 200 ms or less.
    const json timed_out = attempt(hang, "--version timed out (maximum 3 seconds per candidate)");
    EXPECT_EQ(last_codex_discovery_report()["attempts"], (json{timed_out, timed_out, timed_out}));
}

TEST(Probe, ReportCarriesTheShellSummaryUntilReset) {
    TempDir dir;
    // Stands in for the login shell: it ignores the mode flag in $1 and runs the command in $2
    // with /bin/sh, so the user's startup files have no influence.
    auto sh = dir.write_file("sh", "#!/bin/sh\nexec /bin/sh -c \"$2\"\n", 0755);
    auto works = dir.write_file("shell-dir/codex", "#!/bin/sh\nexit 0\n", 0755);
    Environment env = plain_env();
    env.set("HOME", dir.path().native());
    env.set("SHELL", sh.native());
    // Three directories, which is where the directory_count of 3 in the summary comes from.
    env.set("PATH", (dir.path() / "shell-dir").native() + ":/usr/bin:/bin");

    reset_login_shell_path_cache();
    // Only the tail finds it: the login shell is asked through the sequence.
    CodexCandidates candidates({},
                               [&env] { return login_shell_path_cache().login_shell_path(env); });
    auto found = probe_codex_binary(std::move(candidates), env, {});
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, works);
    // Both modes are listed although the first one already succeeded, so a good answer to -ic does
    // not stop -ilc from being asked.
    const json summary = {{"attempts",
                           {{{"directory_count", 3}, {"mode", "-ic"}, {"status", "ok"}},
                            {{"directory_count", 3}, {"mode", "-ilc"}, {"status", "ok"}}}},
                          {"shell", sh.native()}};
    EXPECT_EQ(last_codex_discovery_report()["shell_path"], summary);

    reset_login_shell_path_cache();
    ASSERT_TRUE(probe_codex_binary(only({works}), env, {}));
    // The candidate came straight from the list, so nothing has refilled the cache since the
    // reset.
    EXPECT_EQ(last_codex_discovery_report()["shell_path"], (json{{"status", "not_queried"}}));
}

TEST(ChildPath, NodeInstallShellInheritedAndSystemDirectories) {
    TempDir dir;
    const auto root = dir.path();
    // The binary is started through bin-link/codex, but node is found by following the link: the
    // script lies under tools/lib/node_modules, which leads to tools/bin.
    auto script = dir.write_file("tools/lib/node_modules/@openai/codex/bin/codex.js", "", 0755);
    dir.write_file("tools/bin/node", "", 0755);
    dir.write_file("npm/bin/node", "", 0755);
    dir.make_dir("npm-without-node/bin");
    dir.make_dir("bin-link");
    fs::create_symlink(script, root / "bin-link/codex");

    auto sh = dir.write_file("sh", "#!/bin/sh\nexec /bin/sh -c \"$2\"\n", 0755);
    Environment shell_env;
    shell_env.set("HOME", root.native());
    shell_env.set("SHELL", sh.native());
    shell_env.set("PATH", "/shell/dir:" + (root / "bin-link").native());
    LoginShellPathCache cache;
    // Fills the cache beforehand with the shell's own environment. The env used below has a
    // different PATH and no SHELL, so /shell/dir can come just from here.
    cache.login_shell_path(shell_env);

    Environment env;
    env.set("HOME", (root / "home").native());
    env.set("PATH", "/usr/bin::rel:/inherited:/usr/bin");
    env.set("NPM_CONFIG_PREFIX", (root / "npm").native());
    env.set("npm_config_prefix", (root / "npm-without-node").native());

    // From the inherited PATH the empty and relative entries are dropped, but its second /usr/bin
    // stays. bin-link is not repeated for the shell, npm-without-node is missing because it has no
    // bin/node, and the system directories add just /usr/local/bin and /bin.
    EXPECT_EQ(child_process_path(root / "bin-link/codex", env, cache),
              (root / "bin-link").native() + ":" + (root / "tools/bin").native() +
                  ":/shell/dir:/usr/bin:/inherited:/usr/bin:" + (root / "npm/bin").native() +
                  ":/usr/local/bin:/bin");

    // A colon separates PATH entries and cannot be escaped, so a directory named a:b cannot be
    // expressed and the result is nullopt.
    auto colon = dir.write_file("a:b/codex", "", 0755);
    EXPECT_EQ(child_process_path(colon, env, cache), std::nullopt);
}

} // namespace
