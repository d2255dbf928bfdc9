/*
 * Tests how the user's shell is asked for its PATH. The pure pieces come first: the exact query
 * command, then the parser that takes the PATH text from between two NUL-delimited markers. The
 * fixture tests then write small scripts that stand in for the shell, point SHELL at them and read
 * back what the cache holds: merged directories, a JSON summary of the attempts and the codex
 * paths found. A fake clock drives cache expiry, while time limits on hanging scripts are measured
 * in real time.
 */
#include "quenfold/codex/shell_path.hpp"

#include <quenfold/testing/fake_clock.hpp>
#include <quenfold/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace {

using namespace quenfold::codex;
using nlohmann::json;
using quenfold::testing::FakeClock;
using quenfold::testing::TempDir;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

std::string framed(std::string_view path_text) {
    std::string out = "banner\n";
    // The NULs are appended as single characters because a C string literal would end at the first
    // one.
    out += '\0';
    out += "QUENFOLD_PATH_BEGIN";
    out += '\0';
    out += path_text;
    out += '\0';
    out += "QUENFOLD_PATH_END";
    out += '\0';
    return out;
}

// The doubled backslash leaves \0 for printf to turn into a NUL byte. printenv ends its output
// with a newline, which the parser has to take off again.
TEST(ShellPath, QueryCommandIsExact) {
    EXPECT_EQ(shell_path_query_command(),
              "/usr/bin/printf '\\0QUENFOLD_PATH_BEGIN\\0'; /usr/bin/printenv PATH; "
              "/usr/bin/printf '\\0QUENFOLD_PATH_END\\0'");
}

TEST(ShellPath, FramesAreParsed) {
    struct Case {
        std::string output;
        tl::expected<PathList, std::string> expected;
    };
    std::string many;
    for (int i = 0; i < 300; ++i) {
        many += "/d" + std::to_string(i) + ":";
    }
    PathList first256;
    for (int i = 0; i < 256; ++i) {
        first256.emplace_back("/d" + std::to_string(i));
    }
    // Empty and relative entries are dropped, one final newline is removed and a second one stays
    // part of the name, and 300 entries are cut to the first 256. The incomplete case keeps 30
    // bytes: 7 of banner, 21 for the begin marker with its NULs, and 2 for "/x", so the end marker
    // is missing.
    const std::vector<Case> cases = {
        {framed("/usr/bin::relative/dir:/opt/bin\n"), PathList{"/usr/bin", "/opt/bin"}},
        {framed("/a:/a\n\n"), PathList{"/a", "/a\n"}},
        {framed(""), PathList{}},
        {framed(many), first256},
        {"no frame here", tl::unexpected(std::string("shell did not return a PATH frame"))},
        {framed("/x").substr(0, 30),
         tl::unexpected(std::string("shell returned an incomplete PATH frame"))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_shell_path_frame(c.output), c.expected);
    }
}

class LoginShell : public ::testing::Test {
  protected:
    // A fake login shell: records its mode, prints `prefix`, then runs the query.
    fs::path shell(const std::string& name, const std::string& body) {
        // The script receives the mode flags as $1 and the query command as $2; mode 0755 lets it
        // be executed directly.
        return m_dir.write_file(name, "#!/bin/sh\n" + body + "\n", 0755);
    }

    Environment env_with(const fs::path& shell_path, const std::string& path_value) {
        Environment env;
        env.set("HOME", m_dir.path().native());
        env.set("SHELL", shell_path.native());
        env.set("PATH", path_value);
        return env;
    }

    TempDir m_dir;
};

TEST_F(LoginShell, BannerIsSkippedAndBothRunsMerge) {
    auto runs = m_dir.path() / "runs";
    auto bin = m_dir.path() / "bin";
    m_dir.write_file("bin/codex", "#!/bin/sh\n", 0755);
    // The login run adds one directory in front, as a profile would.
    auto sh =
        shell("fake-sh", "echo \"$1 $(pwd) $HISTFILE $HISTSIZE\" >> " + runs.native() +
                             "\necho 'Welcome!'\nif [ \"$1\" = -ilc ]; then PATH=/login:$PATH; fi\n"
                             "export PATH\nexec /bin/sh -c \"$2\"");
    FakeClock clock;
    ShellQueryOptions options;
    options.clock = &clock;
    LoginShellPathCache cache(options);

    // The -ic run yields bin and /usr/bin, since the empty and relative entries fall out. The -ilc
    // run yields /login before the same two, so its count is 3, yet the merged list keeps the
    // first run's order and adds only /login at the end.
    auto env = env_with(sh, bin.native() + ":/usr/bin::rel");
    EXPECT_EQ(cache.login_shell_path(env), (PathList{bin / "codex"}));
    EXPECT_EQ(cache.directories(), (PathList{bin, "/usr/bin", "/login"}));
    EXPECT_EQ(cache.summary(),
              (json{{"attempts",
                     {{{"directory_count", 2}, {"mode", "-ic"}, {"status", "ok"}},
                      {{"directory_count", 3}, {"mode", "-ilc"}, {"status", "ok"}}}},
                    {"shell", sh.native()}}));
    const auto cwd = m_dir.path().native();
    // Both shells run at once, so their lines may land in either order.
    auto lines = quenfold::testing::read_file(runs);
    // Each line shows that the run started in HOME, here the temporary directory, with history
    // sent to /dev/null and its size set to 0.
    const std::string ic = "-ic " + cwd + " /dev/null 0\n";
    const std::string ilc = "-ilc " + cwd + " /dev/null 0\n";
    EXPECT_TRUE(lines == ic + ilc || lines == ilc + ic) << lines;

    // Fresh for 60 seconds, then asked again; a reset asks again at once.
    clock.advance(std::chrono::seconds(59));
    cache.login_shell_path(env);
    // Each shell run appends one line, so one full query adds two.
    auto count_runs = [&] {
        auto text = quenfold::testing::read_file(runs);
        return std::count(text.begin(), text.end(), '\n');
    };
    EXPECT_EQ(count_runs(), 2);
    // The clock now stands 61 seconds after the first query, past the 60-second limit, so the next
    // call runs both shells again.
    clock.advance(std::chrono::seconds(2));
    cache.login_shell_path(env);
    // Reset drops the stored answer without starting a shell: the count stays at 4 until the next
    // lookup.
    cache.reset();
    EXPECT_EQ(cache.summary(), std::nullopt);
    EXPECT_EQ(cache.directories(), std::nullopt);
    EXPECT_EQ(count_runs(), 4);
    cache.login_shell_path(env);
    EXPECT_EQ(count_runs(), 6);
}

TEST_F(LoginShell, FailuresAreRecordedAndCached) {
    struct Case {
        const char* name;
        std::string shell;
        std::string error;
    };
    ShellQueryOptions options;
    options.run_deadline = milliseconds(300);
    // The oversize script prints 70000 bytes, above the 65536 allowed.
    const std::vector<Case> cases = {
        {"relative shell", "zsh", "SHELL must be an absolute executable path"},
        {"missing shell", (m_dir.path() / "nope").native(),
         "could not start shell: No such file or directory (os error 2)"},
        {"silent hang", shell("hang", "exec /bin/sleep 30").native(), "shell PATH query timed out"},
        {"oversize",
         shell("big", "/usr/bin/head -c 70000 /dev/zero | /usr/bin/tr '\\0' x").native(),
         "shell output exceeded 64 KiB"},
        {"no frame", shell("plain", "echo hello").native(), "shell did not return a PATH frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new clock and cache for each case keep one failure from answering for the next. The
        // options hold only a pointer, so it is set again before the cache is built, and the clock
        // is declared first so that it outlives the cache.
        FakeClock clock;
        options.clock = &clock;
        LoginShellPathCache cache(options);
        auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(cache.login_shell_path(env_with(c.shell, "/usr/bin")).empty());
        EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(2000));
        // A failed query leaves an empty list, distinct from the nullopt seen after a reset.
        EXPECT_EQ(cache.directories(), PathList{});
        EXPECT_EQ(cache.summary(),
                  (json{{"attempts",
                         {{{"error", c.error}, {"mode", "-ic"}, {"status", "failed"}},
                          {{"error", c.error}, {"mode", "-ilc"}, {"status", "failed"}}}},
                        {"shell", c.shell}}));
    }
}

TEST_F(LoginShell, ReadingStopsAtTheEndFrameAndTheGroupIsKilled) {
    auto pidfile = m_dir.path() / "helper.pid";
    // The shell stays alive after the frames and leaves a helper in its group.
    auto sh = shell("lingering", "/bin/sleep 30 &\necho $! > " + pidfile.native() +
                                     "\n/bin/sh -c \"$2\"\nexec /bin/sleep 30");
    // Default options apply; the time bound below holds only if reading ends at the end marker,
    // because the script itself stays alive for 30 seconds.
    LoginShellPathCache cache;
    auto started = std::chrono::steady_clock::now();
    cache.login_shell_path(env_with(sh, "/opt/tools"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(2000));
    EXPECT_EQ(cache.directories(), (PathList{"/opt/tools"}));
    // Both runs write this file, so it names the helper of whichever wrote last.
    pid_t helper = std::stoi(quenfold::testing::read_file(pidfile));
    bool gone = false;
    // Polls up to 100 times, 20 ms apart, because the kill takes effect asynchronously. A missing
    // stat entry means the helper was reaped; state Z means it is dead but not yet reaped, which
    // counts too.
    for (int i = 0; i < 100 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
        std::string pid, comm, state;
        gone = !(stat >> pid >> comm >> state) || state == "Z";
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_TRUE(gone);
}

TEST_F(LoginShell, UnsetShellFallsBackToBash) {
    Environment env = env_with("/bin/sh", "/usr/bin");
    env.erase("SHELL");
    LoginShellPathCache cache;
    cache.login_shell_path(env);
    // Must be an ASSERT, as the next line dereferences the optional.
    ASSERT_TRUE(cache.summary());
    EXPECT_EQ(cache.summary()->at("shell"), "/bin/bash");
}

} // namespace
