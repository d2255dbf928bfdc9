/*
 * Checks the single-instance lock and the clean-up of an old GNOME Shell extension against
 * throwaway directories. The environment is passed in as a value built from a map, so a test
 * decides which directories the code sees without changing the process's own variables. A lock
 * attempt returns a state, a path and an open descriptor, and the test closes the descriptor
 * itself. The clean-up gets two callbacks, one for the command to run and one for report lines,
 * and the tests record the calls instead of running anything.
 */
#include "startup.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quenfold/testing/temp_dir.hpp>

namespace quenfold::desktop {
namespace {

using quenfold::testing::TempDir;

// A name missing from the map is not set at all, while an empty value is still passed to set, so
// tests can tell the two situations apart.
common::Environment env_of(const std::map<std::string, std::string>& vars) {
    common::Environment env;
    for (const auto& [name, value] : vars) {
        env.set(name, value);
    }
    return env;
}

TEST(InstanceLock, ASecondStartFindsTheLockHeldWhateverItsRuntimeDirectory) {
    TempDir dir;
    const auto home = dir.path().string();
    // The descriptor in first stays open until the close after the loop; that is what keeps the
    // lock held while the other starts try.
    auto first = acquire_instance_lock(env_of({{"HOME", home}, {"XDG_RUNTIME_DIR", home + "/a"}}));
    ASSERT_EQ(first.state, InstanceLock::Acquired) << first.error;
    // The path lies under HOME although a runtime directory is given, which is why starts that
    // disagree about XDG_RUNTIME_DIR still meet at one file.
    EXPECT_EQ(first.path, dir.path() / ".local/state/quenfold/quenfold.lock");
    // ssh, su or autostart may see another runtime directory, or none.
    for (const auto& runtime : {std::string(), home + "/b"}) {
        EXPECT_EQ(
            acquire_instance_lock(env_of({{"HOME", home}, {"XDG_RUNTIME_DIR", runtime}})).state,
            InstanceLock::AlreadyRunning)
            << runtime;
    }
    // A lock file here would mean the second start had looked in its own runtime directory and
    // could have run beside the first.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "b/quenfold.lock"));
    ::close(first.fd);
    // The lock file was not deleted, so this shows that closing the descriptor is enough to free
    // the lock.
    auto again = acquire_instance_lock(env_of({{"HOME", home}}));
    EXPECT_EQ(again.state, InstanceLock::Acquired);
    ::close(again.fd);
}

TEST(InstanceLock, FallsBackToThePrivateStateDirectory) {
    TempDir dir;
    const auto env = env_of({{"XDG_RUNTIME_DIR", ""}, {"HOME", dir.path().string()}});
    auto lock = acquire_instance_lock(env);
    ASSERT_EQ(lock.state, InstanceLock::Acquired) << lock.error;
    const auto state_dir = dir.path() / ".local/state/quenfold";
    EXPECT_EQ(lock.path, state_dir / "quenfold.lock");
    struct stat st {};
    ASSERT_EQ(::stat(state_dir.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions: owner
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::close(lock.fd);

    // A planted link in a shared temporary directory is not followed.
    const auto elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, dir.path() / "quenfold");
    // With HOME and XDG_RUNTIME_DIR left out, TMPDIR is the one location offered, and its
    // "quenfold" entry is the link made above.
    auto refused = acquire_instance_lock(env_of({{"TMPDIR", dir.path().string()}}));
    EXPECT_EQ(refused.state, InstanceLock::Unavailable);
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "quenfold.lock"));
}

TEST(ClickBridge, RemovesTheExtensionDirectoryOrLink) {
    const std::string uuid = "bridge@example.com";
    // runs says whether the disable command is expected; gone says whether nothing, not even a
    // link, may remain at the extension path.
    struct Case {
        std::string name;
        bool use_xdg;
        std::string kind; // "dir", "link", "dangling", "none"
        bool runs;
        bool gone;
    };
    const std::vector<Case> cases = {
        {"directory under XDG_DATA_HOME", true, "dir", true, true},
        {"directory under HOME", false, "dir", true, true},
        {"link to a directory", false, "link", true, true},
        {"dangling link", false, "dangling", false, false},
        {"absent", false, "none", false, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto data = c.use_xdg ? dir.path() / "xdg" : dir.path() / ".local/share";
        const auto ext = data / "gnome-shell/extensions" / uuid;
        // Only the parent is made, because the extension path itself must stay free for the
        // directory, the link or nothing at all.
        std::filesystem::create_directories(ext.parent_path());
        const auto target = dir.path() / "target";
        if (c.kind == "dir") {
            // The inner directory makes the extension non-empty, so removing it has to be
            // recursive.
            std::filesystem::create_directories(ext / "schemas");
        } else if (c.kind == "link") {
            std::filesystem::create_directories(target);
            std::filesystem::create_directory_symlink(target, ext);
        } else if (c.kind == "dangling") {
            std::filesystem::create_directory_symlink(dir.path() / "missing", ext);
        }
        // The empty XDG_DATA_HOME must count as unset, so that the search falls back to
        // .local/share under HOME.
        std::map<std::string, std::string> vars = {{"HOME", dir.path().string()},
                                                   {"XDG_DATA_HOME", ""}};
        if (c.use_xdg) {
            vars["XDG_DATA_HOME"] = (dir.path() / "xdg").string();
        }
        std::vector<std::vector<std::string>> runs;
        std::vector<std::string> reports;
        remove_obsolete_click_bridge(
            env_of(vars), uuid, [&](const auto& args) { runs.push_back(args); },
            [&](const std::string& line) { reports.push_back(line); });
        if (c.runs) {
            EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{
                                {"gnome-extensions", "disable", uuid}}))
                << c.name;
        } else {
            EXPECT_TRUE(runs.empty()) << c.name;
        }
        // symlink_status looks at the link itself. A plain exists would follow the dangling link,
        // find no target and report it as gone although it is still there.
        EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(ext)), c.gone) << c.name;
        if (c.kind == "link") {
            EXPECT_TRUE(std::filesystem::is_directory(target)) << "the link's target stays";
        }
        EXPECT_TRUE(reports.empty()) << c.name;
    }
}

// Both variables are present but empty, so no data directory can be formed and the command
// callback must stay unused.
TEST(ClickBridge, WithoutAnyHomeNothingIsLookedFor) {
    bool ran = false;
    remove_obsolete_click_bridge(
        env_of({{"HOME", ""}, {"XDG_DATA_HOME", ""}}), "x@y", [&](const auto&) { ran = true; },
        [](const std::string&) {});
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace quenfold::desktop
