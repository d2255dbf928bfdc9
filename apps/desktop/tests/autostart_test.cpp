/*
 * Checks the launch-at-login facility by running it on throwaway home directories and reading back
 * the desktop entry it leaves on disk. Enabling writes one file under `.config/autostart`,
 * disabling removes it, and the file's presence alone is the enabled state. Other tests cover how
 * the executable path is chosen and quoted for the Exec line. Failures are compared by their exact
 * message text.
 */
#include "autostart.hpp"

#include <quenfold/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace qd = quenfold::desktop;
using quenfold::testing::read_file;
using quenfold::testing::TempDir;
using quenfold::testing::write_file;

namespace {

// Compared with the whole file, so each byte counts: the space that ends the Exec line and the
// missing newline after the last line are both expected.
const std::string k_entry = "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Version=1.0\n"
                            "Name=Quenfold\n"
                            "Comment=Quenfoldstartup script\n"
                            "Exec=/usr/bin/quenfold-desktop \n"
                            "StartupNotify=false\n"
                            "Terminal=false";

qd::LaunchAtLogin facility(const fs::path& home) {
    return qd::LaunchAtLogin({"Quenfold", "/usr/bin/quenfold-desktop", {}}, home);
}

// Counts the direct children only, and throws when the directory does not exist.
std::size_t entries_in(const fs::path& dir) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) {
        ++count;
    }
    return count;
}

} // namespace

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
    TempDir home;
    const auto launch = facility(home.path());
    const fs::path entry = home.path() / ".config/autostart/Quenfold.desktop";
    EXPECT_EQ(launch.entry_path(), entry);
    EXPECT_EQ(launch.is_enabled(), false);

    // Disabling with nothing there succeeds and creates nothing.
    ASSERT_TRUE(launch.disable().has_value());
    EXPECT_FALSE(fs::exists(home.path() / ".config"));

    // The missing .config and autostart directories are created.
    ASSERT_TRUE(launch.enable().has_value());
    EXPECT_EQ(read_file(entry), k_entry);
    EXPECT_EQ(launch.is_enabled(), true);

    // Enabling twice must leave the same text and a single file, so a leftover temporary file or a
    // second name would fail here.
    ASSERT_TRUE(launch.enable().has_value());
    EXPECT_EQ(read_file(entry), k_entry);
    EXPECT_EQ(entries_in(entry.parent_path()), 1u);

    ASSERT_TRUE(launch.disable().has_value());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(launch.is_enabled(), false);
    // Unlike the first disable, this one finds the autostart directory present but the entry gone,
    // and must succeed too.
    ASSERT_TRUE(launch.disable().has_value());

    // A file another tool put there counts, and disabling removes it.
    write_file(entry, "[Desktop Entry]\nExec=other\n");
    EXPECT_EQ(launch.is_enabled(), true);
    ASSERT_TRUE(launch.disable().has_value());
    EXPECT_EQ(launch.is_enabled(), false);
}

TEST(Autostart, NewEntryTakesTheDefaultModeUnderTheFileCreationMask) {
    struct Case {
        mode_t mask;
        mode_t mode;
    };
    // The expected mode is 0666 with the mask's bits cleared: 022 gives 0644, 077 gives 0600 and
    // 002 gives 0664.
    const Case cases[] = {{022, 0644}, {077, 0600}, {002, 0664}};
    for (const auto& c : cases) {
        TempDir home;
        // The mask belongs to the whole process, so it is put back before any assertion can leave
        // the test.
        const mode_t previous = ::umask(c.mask);
        const auto enabled = facility(home.path()).enable();
        ::umask(previous);
        ASSERT_TRUE(enabled.has_value()) << enabled.error();
        struct stat st {};
        ASSERT_EQ(::stat((home.path() / ".config/autostart/Quenfold.desktop").c_str(), &st), 0);
        // The 07777 mask drops the file type bits that `st_mode` also carries.
        EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << c.mask;
    }
}

TEST(Autostart, ExecPathIsQuotedOnlyWhenItMustBe) {
    struct Case {
        const char* path;
        const char* exec;
    };
    // Two escapings stack up. Inside quotes a `$`, backtick, double quote or backslash gets a
    // backslash, then each backslash is doubled for the entry file: `$` becomes two backslashes
    // and `$`, one backslash becomes four. A percent sign is doubled without causing quotes, and a
    // tab is written as a backslash and `t`.
    const Case cases[] = {
        {"/usr/bin/quenfold-desktop", "/usr/bin/quenfold-desktop"},
        {"/home/a/Apps/Quenfold-0.1.13-x86_64.AppImage",
         "/home/a/Apps/Quenfold-0.1.13-x86_64.AppImage"},
        {"/opt/My Apps/quenfold", "\"/opt/My Apps/quenfold\""},
        {"/opt/a$b", "\"/opt/a\\\\$b\""},
        {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
        {"/opt/\"q\"", "\"/opt/\\\\\"q\\\\\"\""},
        {"/opt/it's", "\"/opt/it's\""},
        {"/opt/`x`;(y)", "\"/opt/\\\\`x\\\\`;(y)\""},
        {"/opt/100%/q", "/opt/100%%/q"},
        {"/opt/tab\there", "\"/opt/tab\\there\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qd::desktop_entry_exec_argument(c.path), c.exec) << c.path;
    }
    const auto text = qd::autostart_entry_text({"Quenfold", "/opt/My Apps/quenfold", {}});
    EXPECT_NE(text.find("\nExec=\"/opt/My Apps/quenfold\" \n"), std::string::npos) << text;
}

TEST(Autostart, AppImageOnlyWhenItNamesAnExistingFile) {
    TempDir dir;
    const fs::path image = dir.path() / "Quenfold.AppImage";
    write_file(image, "ELF");
    // The fallback is the running binary, which here is the test program itself.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    struct Case {
        std::optional<std::string> appimage;
        std::string expected;
    };
    // Only the first case names an absolute, existing regular file. The others are unset, empty,
    // relative, missing, a directory, and a missing name holding a byte that is not UTF-8.
    const Case cases[] = {
        {image.string(), image.string()},
        {std::nullopt, self},
        {"", self},
        {"Quenfold.AppImage", self},
        {(dir.path() / "missing.AppImage").string(), self},
        {dir.path().string(), self},
        {dir.path().string() + "/\xff.AppImage", self},
    };
    for (const auto& c : cases) {
        quenfold::common::Environment env;
        if (c.appimage) {
            env.set("APPIMAGE", *c.appimage);
        }
        EXPECT_EQ(qd::autostart_executable(env), c.expected) << c.appimage.value_or("(unset)");
    }

    // The entry lives under HOME whatever XDG_CONFIG_HOME says.
    quenfold::common::Environment env;
    env.set("HOME", dir.path().string());
    env.set("XDG_CONFIG_HOME", (dir.path() / "xdg").string());
    env.set("APPIMAGE", image.string());
    const auto launch = qd::LaunchAtLogin::from_environment(env, "Quenfold");
    ASSERT_TRUE(launch.has_value());
    EXPECT_EQ(launch->entry_path(), dir.path() / ".config/autostart/Quenfold.desktop");
    ASSERT_TRUE(launch->enable().has_value());
    EXPECT_NE(read_file(*launch->entry_path()).find("\nExec=" + image.string() + " \n"),
              std::string::npos);
}

TEST(Autostart, UnwritableDirectoryGivesThePlainOsError) {
    TempDir home;
    const fs::path autostart = home.path() / ".config/autostart";
    fs::create_directories(autostart);
    // Only the autostart directory itself refuses writes; the way to it stays open.
    ::chmod(home.path().c_str(), 0755);
    ::chmod((home.path() / ".config").c_str(), 0755);
    ::chmod(autostart.c_str(), 0555);
    // Root ignores modes, so the attempt runs in a child that has given up root.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipe_fds[0]);
        // The group goes first, because a process that has given up its root user may no longer
        // change its group.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(2);
        }
        const auto result = facility(home.path()).enable();
        // The child shares no memory with the parent, so its outcome travels as text through the
        // pipe and is checked there.
        const std::string text = result ? "ok" : result.error();
        // Leaving through `_exit` skips destructors, so the child does not delete the temporary
        // home the parent still uses.
        const auto written = ::write(pipe_fds[1], text.data(), text.size());
        ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buffer[256];
    ssize_t n = 0;
    // The loop ends when the last write end closes, which is why the parent closed its own copy
    // first; otherwise `read` would block for good.
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(out, "Permission denied (os error 13)");
    EXPECT_FALSE(fs::exists(autostart / "Quenfold.desktop"));
    ::chmod(autostart.c_str(), 0755);
}

TEST(Autostart, NoHomeDirectoryIsRejected) {
    // Without a home there is no entry path, so reading the state and changing it all give the
    // same error.
    const qd::LaunchAtLogin launch({"Quenfold", "/usr/bin/quenfold-desktop", {}}, std::nullopt);
    const std::string text = "Could not find the home directory for launch at login.";
    EXPECT_EQ(launch.is_enabled().error(), text);
    EXPECT_EQ(launch.enable().error(), text);
    EXPECT_EQ(launch.disable().error(), text);
}
