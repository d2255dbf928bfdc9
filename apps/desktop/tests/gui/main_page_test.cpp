// The hidden main page inside the real program on a private X display: it introduces itself to
// the real engine, runs its first cycle at once and the next one on its 30-second timer, and its
// entries reach the diagnostic log through the bridge.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

class MainPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qf-main-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_home = pattern;
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under the xvfb wrapper";
        // A Claude Code that answers --version and has no data: the engine sees the provider
        // and reports one failed snapshot per request, which the bridge logs.
        m_claude = m_home / "bin" / "claude";
        std::filesystem::create_directories(m_claude.parent_path());
        std::ofstream(m_claude) << "#!/bin/sh\necho '2.1.351 (Claude Code)'\n";
        std::filesystem::permissions(m_claude, std::filesystem::perms::owner_all);
    }
    void TearDown() override {
        if (m_pid > 0) {
            // The whole group: WebKit's helper processes would otherwise keep writing into the
            // home while it is removed.
            ::kill(-m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        // Helpers outside the group end with their parent, moments later.
        std::error_code ec;
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::filesystem::remove_all(m_home, ec);
            if (!ec) {
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    void start() {
        std::vector<std::string> env_s = {
            "HOME=" + m_home.string(), "XDG_RUNTIME_DIR=" + m_home.string(),
            "DISPLAY=" + std::string(std::getenv("DISPLAY")), "PATH=/usr/bin:/bin",
            "CLAUDE_BINARY=" + m_claude.string()};
        if (const char* xauth = std::getenv("XAUTHORITY")) {
            env_s.push_back("XAUTHORITY=" + std::string(xauth));
        }
        std::vector<char*> env;
        for (auto& e : env_s) {
            env.push_back(e.data());
        }
        env.push_back(nullptr);
        std::string exe = QF_DESKTOP_EXE;
        char* argv[] = {exe.data(), nullptr};
        const auto err = (m_home / "program.err").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawnattr_t attrs;
        posix_spawnattr_init(&attrs);
        posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attrs, 0);
        ASSERT_EQ(::posix_spawn(&m_pid, exe.c_str(), &actions, &attrs, argv, env.data()), 0);
        posix_spawnattr_destroy(&attrs);
        posix_spawn_file_actions_destroy(&actions);
    }

    std::string log() const { return read_file(m_home / ".local/state/quenfold/quenfold.log"); }

    // Polls the log until `ready` holds or the time runs out; fails if the program ends.
    bool wait_for_log(const std::function<bool(const std::string&)>& ready,
                      std::chrono::seconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (ready(log())) {
                return true;
            }
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                ADD_FAILURE() << "the program ended: " << read_file(m_home / "program.err");
                return false;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::filesystem::path m_home;
    std::filesystem::path m_claude;
    pid_t m_pid = -1;
};

TEST_F(MainPageTest, RunsItsCycleInTheHiddenWindowAndAgainOnItsTimer) {
    start();
    const std::string initialized = "category=ui message=\"Desktop web interface initialized\"";
    const std::string inactive =
        "level=WARN category=notification message=\"Long-task notification monitor inactive\"";
    const std::string failed_snapshot = "message=\"Agent snapshot failed\"";

    ASSERT_TRUE(wait_for_log(
        [&](const std::string& text) {
            return text.find(initialized) != std::string::npos &&
                   text.find(inactive) != std::string::npos;
        },
        40s))
        << log();
    const std::string first = log();
    EXPECT_EQ(count_of(first, initialized), 1u);
    EXPECT_EQ(count_of(first, inactive), 1u);
    EXPECT_NE(first.find("reason=\"disabled\""), std::string::npos) << first;
    // The first cycle read the cache; the engine's answer for Claude Code was logged.
    const std::size_t after_first = count_of(first, failed_snapshot);
    EXPECT_GE(after_first, 1u) << first;

    // The timer's first tick, 30 s after load: one more snapshot request and no second
    // introduction or monitor entry.
    ASSERT_TRUE(wait_for_log(
        [&](const std::string& text) { return count_of(text, failed_snapshot) > after_first; },
        45s))
        << log();
    const std::string later = log();
    EXPECT_EQ(count_of(later, initialized), 1u);
    EXPECT_EQ(count_of(later, inactive), 1u);
    EXPECT_EQ(later.find("Unhandled"), std::string::npos) << later;
}

} // namespace
