// The status-line hook as Claude Code runs it: a child process without a display.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <quenfold/testing/temp_dir.hpp>

namespace {

// Starts the built desktop program as a child process and checks its exit code, both output
// streams and how much of its standard input it consumed. The fixture's run() puts the input in a
// regular file, spawns the child with pipes on its outputs and a three-variable environment, and
// returns the findings in this struct. Within one test the configuration directory survives
// between runs, so a file planted there, or written by the child, is seen by the next run. The -1
// defaults match no real exit code or offset.
struct HookRun {
    int status = -1;
    std::string out;
    std::string err;
    off_t input_offset = -1; // how far the child read its standard input
};

// Reads until end of file, which a pipe reports only once every write end is closed; run()
// therefore closes its own copies of the write ends first, or this would never return. A read
// error also ends the loop and yields what was gathered so far.
std::string read_fd(int fd) {
    std::string data;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

class HookTest : public ::testing::Test {
  protected:
    // Creates the directory up front so that a test can plant files in it before the first run.
    void SetUp() override { std::filesystem::create_directories(config_dir()); }

    std::filesystem::path config_dir() const { return m_dir / "claude"; }

    // Runs the program with `input` as a regular file on standard input. With `close_stdout`
    // standard output is a pipe whose reader has gone.
    HookRun run(const std::vector<std::string>& args, const std::string& input,
                bool close_stdout = false) {
        const auto input_path = m_dir / "input";
        std::ofstream(input_path, std::ios::binary) << input;
        // The child gets a duplicate of this descriptor, and duplicates share one file offset.
        // That is how the parent can later ask how far the child read.
        const int in = ::open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
        int out[2];
        int err[2];
        // Close-on-exec keeps the original descriptors out of the new program. The copies that the
        // file actions place on 0, 1 and 2 do not carry the flag and stay open.
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        // Done before the spawn, so the child's first write already finds no reader.
        if (close_stdout) {
            ::close(out[0]);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);

        // The pointer array built from these strings refers to their storage, so the strings must
        // stay unchanged until the spawn has returned. The same holds for the environment below.
        std::vector<std::string> argv_s = {QF_DESKTOP_EXE};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // No DISPLAY and no way to a real home: only what the test names.
        std::vector<std::string> env_s = {"HOME=" + m_dir.string(),
                                          "CLAUDE_CONFIG_DIR=" + config_dir().string(),
                                          "PATH=/usr/bin:/bin"};
        std::vector<char*> env;
        for (auto& e : env_s) {
            env.push_back(e.data());
        }
        env.push_back(nullptr);

        pid_t pid = -1;
        EXPECT_EQ(::posix_spawn(&pid, QF_DESKTOP_EXE, &actions, nullptr, argv.data(), env.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        HookRun r;
        // Both pipes are drained before waitpid, since a child blocked on a full pipe would never
        // exit. Standard output goes first, so the error text has to fit in its pipe until then.
        if (!close_stdout) {
            r.out = read_fd(out[0]);
            ::close(out[0]);
        }
        r.err = read_fd(err[0]);
        ::close(err[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child killed by a signal is reported as 128 plus the signal number, as shells do:
        // SIGABRT (6) gives 134, which cannot pass for the exit code 1 of a refused input.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.input_offset = ::lseek(in, 0, SEEK_CUR);
        ::close(in);
        return r;
    }

    quenfold::testing::TempDir m_tmp;
    // Initialised from m_tmp, so it has to be declared after it.
    std::filesystem::path m_dir = m_tmp.path();
};

// A JSON object padded with blanks to exactly `size` bytes.
std::string padded_document(std::size_t size) {
    std::string doc = R"({"model":{"display_name":"Opus"}})";
    // resize would also cut, so the size must be at least the length of the object.
    doc.resize(size, ' ');
    return doc;
}

TEST_F(HookTest, AcceptsTheLimitAndRefusesOneByteMore) {
    // 524'288 is 512 * 1024, the largest accepted size; the padding blanks count towards it
    // although the JSON itself is tiny.
    const auto ok = run({"capture-claude-status"}, padded_document(524'288));
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "[Opus]\n");
    EXPECT_EQ(ok.err, "");

    // Far more than the limit: refused after reading one byte past it.
    const auto big = run({"capture-claude-status"}, padded_document(2 * 1024 * 1024));
    EXPECT_EQ(big.status, 1);
    EXPECT_EQ(big.out, "");
    EXPECT_EQ(big.err, "quenfold-desktop: provider returned invalid data: Claude status line "
                       "input is too large\n");
    EXPECT_EQ(big.input_offset, 524'289);

    const auto over = run({"capture-claude-status"}, padded_document(524'289));
    EXPECT_EQ(over.status, 1);
    EXPECT_EQ(over.err, big.err);
}

TEST_F(HookTest, BadInputFailsWithOneLine) {
    const auto empty = run({"capture-claude-status"}, "");
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.out, "");
    EXPECT_TRUE(empty.err.starts_with("quenfold-desktop: provider returned invalid data: Invalid "
                                      "Claude status line JSON: "))
        << empty.err;
    EXPECT_EQ(std::count(empty.err.begin(), empty.err.end(), '\n'), 1);
    EXPECT_TRUE(empty.err.ends_with("\n"));

    // The first two characters alone are a complete document, so the refusal comes from the text
    // after it.
    const auto trailing = run({"capture-claude-status"}, "{} x");
    EXPECT_EQ(trailing.status, 1);
    EXPECT_TRUE(trailing.err.starts_with(
        "quenfold-desktop: provider returned invalid data: Invalid Claude status line JSON: "));
}

TEST_F(HookTest, ExtraArgumentsAreIgnoredAndNonObjectsAccepted) {
    // An array has no model name, so the placeholder name is printed.
    const auto r = run({"capture-claude-status", "--extra", "x"}, " [1, 2] \n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[Claude]\n");
}

TEST_F(HookTest, WritesTheCacheAndPrintsTheDefaultText) {
    const auto r = run({"capture-claude-status"},
                       R"({"model":{"display_name":"Sonnet"},"version":"2.0.1",)"
                       R"("rate_limits":{"five_hour":{"used_percentage":42,"resets_at":100}}})");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[Sonnet] | 5h: 42%\n");
    std::ifstream in(config_dir() / "quenfold-status.json");
    const auto cache = nlohmann::json::parse(in);
    EXPECT_EQ(cache["captureCount"], 1);
    EXPECT_EQ(cache["claudeVersion"], "2.0.1");
    // The JSON library compares integers and floating-point numbers by value, so this holds
    // whether 42 or 42.0 was stored.
    EXPECT_EQ(cache["rateLimits"]["five_hour"]["used_percentage"], 42.0);
}

TEST_F(HookTest, PreviousCommandOutputIsPrintedExactly) {
    // The command swallows its input and prints no newline; the expected text shows that none is
    // added.
    std::ofstream(config_dir() / "quenfold-statusline-backup.json")
        << R"({"previousStatusLine":{"type":"command","command":"cat >/dev/null; printf 'mine'"}})";
    const auto r = run({"capture-claude-status"}, "{}");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "mine");

    // One that prints nothing leaves the default text.
    std::ofstream(config_dir() / "quenfold-statusline-backup.json")
        << R"({"previousStatusLine":{"type":"command","command":"true"}})";
    EXPECT_EQ(run({"capture-claude-status"}, "{}").out, "[Claude]\n");
}

TEST_F(HookTest, AClosedStandardOutputIsAFailedWrite) {
    // Exit code 1 also shows that SIGPIPE did not kill the child, which run() would report as 128
    // + 13 = 141.
    const auto r = run({"capture-claude-status"}, "{}", true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quenfold-desktop: provider operation failed: Broken pipe (os error 32)\n");
}

TEST_F(HookTest, OnlyTheExactArgumentSelectsTheHook) {
    // Anything else starts the user interface, which reads no status document.
    for (const char* arg : {"Capture-claude-status", "capture-claude-status "}) {
        const auto r = run({arg}, "{}");
        EXPECT_NE(r.out, "[Claude]\n") << arg;
        // An offset still at 0 proves that the child read nothing from its input, whatever else it
        // did before it ended.
        EXPECT_EQ(r.input_offset, 0) << arg;
    }
}

} // namespace
