// The whole program on a private X display: start-up, the log's first line, one instance.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <quenfold/testing/temp_dir.hpp>
#include <quenfold/version.hpp>

namespace {

// Runs the built desktop program as a real child process and judges it from outside, by its exit
// status, standard error, log and data directory. The fixture gives each test a temporary home,
// start() spawns the program into it, and wait_exit() polls the child, with -1 meaning it is still
// running. Files a test wants the program to find must be written before start(). The pids from
// start() are kept so that TearDown can end the children a test leaves running.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ProgramTest : public ::testing::Test {
  protected:
    // start() builds a std::string from DISPLAY, which must not be null; a fatal failure here
    // keeps the test body from running.
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under the xvfb wrapper";
    }
    void TearDown() override {
        for (pid_t pid : m_children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Starts the program with a private home; its standard error goes to `err_path`.
    pid_t start(const std::filesystem::path& err_path) {
        std::vector<std::string> env_s = {
            "HOME=" + m_home.string(), "XDG_RUNTIME_DIR=" + m_home.string(),
            "DISPLAY=" + std::string(std::getenv("DISPLAY")), "PATH=/usr/bin:/bin"};
        if (const char* xauth = std::getenv("XAUTHORITY")) {
            env_s.push_back("XAUTHORITY=" + std::string(xauth));
        }
        std::vector<char*> env;
        // Take the pointers only once env_s is complete: a later push_back could move the strings
        // and leave them dangling.
        for (auto& e : env_s) {
            env.push_back(e.data());
        }
        env.push_back(nullptr);
        std::string exe = QF_DESKTOP_EXE;
        char* argv[] = {exe.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        pid_t pid = -1;
        EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        m_children.push_back(pid);
        return pid;
    }

    // The exit status, or -1 when the child is still running after the timeout.
    static int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            // A successful wait reaps the child, so its status can be collected only once; asking
            // again would run to the timeout and give -1.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // Death by signal is reported the way a shell does it: SIGKILL, signal 9, gives
                // 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    quenfold::testing::TempDir m_tmp;
    // Initialised from m_tmp, so it must stay declared after it.
    std::filesystem::path m_home = m_tmp.path();
    std::vector<pid_t> m_children;
};

TEST_F(ProgramTest, StartsOnceLogsFirstAndKeepsItsDataPrivate) {
    const pid_t first = start(m_home / "first.err");
    const auto log = m_home / ".local/state/quenfold/quenfold.log";
    const auto data = m_home / ".local/share/com.brevane.quenfold";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The data directory's appearance is the sign that start-up got far enough. The 50 ms
    // wait_exit is also the loop's pause, and it fails the test at once if the program ends.
    while (!std::filesystem::exists(data) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(wait_exit(first, std::chrono::milliseconds(50)), -1)
            << "the program ended early: " << read_file(m_home / "first.err");
    }
    ASSERT_TRUE(std::filesystem::exists(data)) << read_file(m_home / "first.err");

    const std::string text = read_file(log);
    const std::string first_line = text.substr(0, text.find('\n'));
    // Only the end of the line is compared, so whatever precedes the level is left open.
    EXPECT_TRUE(first_line.ends_with(" level=INFO category=app message=\"Quenfold desktop "
                                     "starting\" platform=\"linux\" version=\"" +
                                     std::string(quenfold::k_package_version) + "\""))
        << first_line;
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: access for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A second start leaves the first one alone.
    const pid_t second = start(m_home / "second.err");
    EXPECT_EQ(wait_exit(second, std::chrono::seconds(20)), 0);
    EXPECT_EQ(read_file(m_home / "second.err"), "Quenfold is already running.\n");
    EXPECT_EQ(wait_exit(first, std::chrono::milliseconds(100)), -1);
}

TEST_F(ProgramTest, AnInvalidIntegrationStateFileEndsStartUp) {
    const auto data = m_home / ".local/share/com.brevane.quenfold";
    std::filesystem::create_directories(data);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // program starts.
    std::ofstream(data / "service-integration.json")
        << "{\"endpoint\": \"a\", \"endpoint\": \"b\"}";
    const pid_t pid = start(m_home / "invalid.err");
    EXPECT_EQ(wait_exit(pid, std::chrono::seconds(30)), 101);
    const std::string err = read_file(m_home / "invalid.err");
    // Column 28 is the closing quote of the second "endpoint" key, which begins at column 19.
    EXPECT_NE(err.find("error while running Quenfold: duplicate field `endpoint` at line 1 "
                       "column 28\n"),
              std::string::npos)
        << err;
}

TEST_F(ProgramTest, AValidIntegrationStateFileIsLoadedAsWritten) {
    const auto data = m_home / ".local/share/com.brevane.quenfold";
    std::filesystem::create_directories(data);
    // The unknown key and the final newline would probably be lost if the program parsed and saved
    // the file again, so the exact comparison below would notice.
    const std::string text = "{\"userName\": \"Ann\", \"unknownKey\": [1]}\n";
    std::ofstream(data / "service-integration.json") << text;
    const pid_t pid = start(m_home / "valid.err");
    // Still running after start-up, and nothing rewrote the file.
    EXPECT_EQ(wait_exit(pid, std::chrono::seconds(3)), -1) << read_file(m_home / "valid.err");
    EXPECT_EQ(read_file(data / "service-integration.json"), text);
}

} // namespace
