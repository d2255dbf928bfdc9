/*
 * Checks the search for codex binaries: which places are looked at, in what order, and what is
 * skipped or dropped as a duplicate. Most tests build a directory tree in a temporary directory,
 * point a DiscoveryContext at it and walk the resulting candidate sequence to its end. The
 * sequence first hands out the discovered list and then asks a shell callback once for more.
 * Others call the building blocks directly, such as path comparison, the bounded package scan and
 * the node manager directories.
 */
#include "quenfold/codex/discovery.hpp"

#include <quenfold/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace quenfold::codex;
using quenfold::testing::TempDir;
namespace fs = std::filesystem;

// Mode 0755 is what makes the file count as a candidate. Tests that need a rejected file write it
// with 0644 instead.
fs::path exe(const TempDir& dir, const fs::path& relative) {
    return dir.write_file(relative, "#!/bin/sh\nexit 0\n", 0755);
}

// Takes the sequence by value because reading uses it up. Reaching the end also triggers the shell
// tail.
PathList walk(CodexCandidates candidates) {
    PathList out;
    while (auto next = candidates.next_candidate()) {
        out.push_back(*next);
    }
    return out;
}

// Home and the fixed directories lie inside the temporary directory, PATH is unset and the shell
// tail is empty, so binaries installed on the machine cannot show up in the results.
DiscoveryContext isolated(const TempDir& dir) {
    DiscoveryContext context;
    context.env = Environment();
    context.env.set("HOME", (dir.path() / "home").native());
    context.fixed_dirs = {dir.path() / "fixed1", dir.path() / "fixed2"};
    context.shell_tail = [] {
        return PathList{};
    };
    return context;
}

TEST(Discovery, PathEquality) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Repeated slashes, a trailing slash and an inner "." do not matter. A leading "." does, and
    // ".." is not resolved, so "/usr/bin/../bin" differs from "/usr/bin".
    const Case cases[] = {
        {"/usr//bin/codex", "/usr/bin/codex", true},
        {"/usr/bin/", "/usr/bin", true},
        {"/usr/./bin", "/usr/bin", true},
        {"./codex", "codex", false},
        {"/bin/codex", "/usr/bin/codex", false},
        {"/usr/bin/../bin", "/usr/bin", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_path_components(c.a, c.b), c.same) << c.a << " vs " << c.b;
    }
}

TEST(Discovery, ExplicitBinaryFirstThenPathFixedHomesAndNodeManagers) {
    TempDir dir;
    auto context = isolated(dir);
    const auto home = dir.path() / "home";
    auto in_a = exe(dir, "a/codex");
    auto in_b = exe(dir, "b/codex");
    dir.write_file("noexec/codex", "x", 0644);
    // A directory named codex has execute bits too, so checking permissions alone would let it
    // through.
    dir.make_dir("dir/codex");
    auto fixed = exe(dir, "fixed2/codex");
    auto local = exe(dir, "home/.local/bin/codex");
    auto codex_home_bin = exe(dir, "ch/bin/codex");
    auto standalone = exe(dir, "home/.codex/packages/standalone/current/bin/codex");
    auto npm = exe(dir, "npm-prefix/bin/codex");
    dir.make_dir("links");
    fs::create_symlink(in_b, dir.path() / "links/codex");
    dir.make_dir("dangling");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling/codex");
    // A codex in the working directory must never be picked up through PATH.
    exe(dir, "cwd/codex");
    // The working directory belongs to the whole process. It is restored right after the walk and
    // before the results are checked.
    auto old_cwd = fs::current_path();
    fs::current_path(dir.path() / "cwd");

    context.env.set("CODEX_BINARY", in_b.native());
    // noexec, dir and dangling hold nothing that can be run. The empty entry between the two
    // colons stands for the working directory by shell convention and is dropped together with
    // "relative". The last entry, b/, leads to the binary that CODEX_BINARY has already supplied,
    // so it adds nothing.
    context.env.set("PATH", (dir.path() / "noexec").native() + ":" + (dir.path() / "dir").native() +
                                ":" + (dir.path() / "a").native() +
                                "::relative:" + (dir.path() / "dangling").native() + ":" +
                                (dir.path() / "links").native() + ":" +
                                (dir.path() / "b/").native());
    context.env.set("CODEX_HOME", (dir.path() / "ch").native());
    context.env.set("NPM_CONFIG_PREFIX", (dir.path() / "npm-prefix").native());

    auto found = walk(discover_codex_binaries(context));
    fs::current_path(old_cwd);
    // links/codex stays in the list although it points to in_b: duplicates are found by comparing
    // paths, not link targets.
    EXPECT_EQ(found, (PathList{in_b, in_a, dir.path() / "links/codex", fixed, local, codex_home_bin,
                               standalone, npm}));

    // CODEX_BINARY that is not an executable file is ignored.
    for (const auto& bad :
         {dir.path() / "noexec/codex", dir.path() / "dir/codex", dir.path() / "missing/codex"}) {
        context.env.set("CODEX_BINARY", bad.native());
        auto list = walk(discover_codex_binaries(context));
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list.front(), in_a) << bad;
    }
}

TEST(Discovery, SameCodexHomeTwiceIsListedOnce) {
    TempDir dir;
    auto context = isolated(dir);
    auto bin = exe(dir, "home/.codex/bin/codex");
    auto pkg = exe(dir, "home/.codex/packages/v1/codex");
    // This names the default directory below HOME again, with a trailing slash, which must not
    // make it a second home.
    context.env.set("CODEX_HOME", (dir.path() / "home/.codex/").native());
    EXPECT_EQ(walk(discover_codex_binaries(context)), (PathList{bin, pkg}));
}

TEST(Discovery, PackageScanIsBounded) {
    TempDir dir;
    const auto packages = dir.path() / "home/.codex/packages";
    // Eight levels below packages is found, nine is not.
    auto deep = exe(dir, "home/.codex/packages/1/2/3/4/5/6/7/codex");
    exe(dir, "home/.codex/packages/1/2/3/4/5/6/7/8/codex");
    // A link back to an ancestor is listed once and the scan ends.
    fs::create_symlink(packages, packages / "1/loop");
    auto loop_sibling = exe(dir, "home/.codex/packages/1/z/codex");
    // Only files named exactly "codex".
    exe(dir, "home/.codex/packages/1/codex-old");

    PathList candidates;
    // The scan lowers the budget through a reference, so afterwards the variable shows what is
    // left.
    unsigned budget = 256;
    std::set<std::string> visited;
    scan_codex_packages(packages, 8, budget, visited, candidates);
    // Entries are visited in sorted order, so what lies under 1/2 comes before 1/z.
    EXPECT_EQ(candidates, (PathList{deep, loop_sibling}));

    // The budget counts listings: two listings reach only packages and packages/1.
    candidates.clear();
    // The caller owns the visited set, and it must be emptied so that directories seen by the
    // first scan are not taken for repeats.
    visited.clear();
    budget = 2;
    scan_codex_packages(packages, 8, budget, visited, candidates);
    EXPECT_TRUE(candidates.empty());
    // Listing packages takes the budget from 2 to 1 and packages/1 from 1 to 0. Both codex files
    // lie deeper, so nothing is found.
    EXPECT_EQ(budget, 0u);
}

TEST(Discovery, ListingKeepsAtMost128EntriesSorted) {
    TempDir dir;
    for (int i = 0; i < 200; ++i) {
        dir.write_file("many/" + std::to_string(i), "");
    }
    auto listed = list_dir_sorted(dir.path() / "many");
    // With 200 files the cap of 128 takes effect. Which 128 are kept is not checked, just that
    // they come back sorted.
    EXPECT_EQ(listed.size(), 128u);
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
    EXPECT_TRUE(list_dir_sorted(dir.path() / "missing").empty());
}

TEST(Discovery, NodeManagerDirectoriesInOrder) {
    TempDir dir;
    const auto home = dir.path() / "home";
    // Versions are ordered as text and not as numbers: "v18.2.0", "v20.1.0", "v9.11.2", because
    // '1' < '2' < '9'.
    for (const char* version : {"v20.1.0", "v18.2.0", "v9.11.2"}) {
        dir.make_dir(fs::path("home/.nvm/versions/node") / version / "bin");
    }
    // A version directory without bin is left out, whereas plain locations such as ~/.npm/bin are
    // listed although they do not exist here.
    dir.make_dir("home/.nvm/versions/node/v16-no-bin");
    dir.make_dir("home/.local/share/fnm/node-versions/v22/installation/bin");
    dir.make_dir("volta/tools/image/node/18.0.0/bin");

    Environment env;
    env.set("npm_config_prefix", "/opt/npm");
    // An empty XDG_DATA_HOME counts as unset, so fnm is looked up below ~/.local/share.
    env.set("XDG_DATA_HOME", "");
    env.set("VOLTA_HOME", (dir.path() / "volta").native());
    EXPECT_EQ(
        node_manager_bin_dirs(env, home),
        (PathList{"/opt/npm/bin", home / ".npm-global/bin", home / ".npm/bin", home / ".local/bin",
                  home / ".local/share/npm/bin", home / ".nvm/versions/node/v18.2.0/bin",
                  home / ".nvm/versions/node/v20.1.0/bin", home / ".nvm/versions/node/v9.11.2/bin",
                  home / ".local/share/fnm/node-versions/v22/installation/bin",
                  dir.path() / "volta/bin", dir.path() / "volta/tools/image/node/18.0.0/bin"}));

    EXPECT_TRUE(node_manager_bin_dirs(Environment(), std::nullopt).empty());
}

TEST(Discovery, HomeFallsBackToUserProfileOnlyWhenHomeIsUnset) {
    Environment env;
    EXPECT_EQ(user_home_dir(env), std::nullopt);
    env.set("USERPROFILE", "/profile");
    EXPECT_EQ(user_home_dir(env), fs::path("/profile"));
    // An empty HOME still counts as set: the result is an empty path and not /profile.
    env.set("HOME", "");
    EXPECT_EQ(user_home_dir(env), fs::path(""));
}

TEST(Discovery, TheLoginShellIsAskedOnceAndOnlyWhenNeeded) {
    int calls = 0;
    // The callback counts its calls through a reference, which lets the test tell when the login
    // shell would have been started.
    auto tail = [&calls] {
        ++calls;
        return PathList{"/shell/codex"};
    };
    CodexCandidates early({"/a/codex", "/b/codex"}, tail);
    EXPECT_EQ(early.next_candidate(), fs::path("/a/codex"));
    EXPECT_EQ(calls, 0);

    // Offered even when the discovered list holds it too.
    CodexCandidates full({"/shell/codex"}, tail);
    EXPECT_EQ(walk(std::move(full)), (PathList{"/shell/codex", "/shell/codex"}));
    EXPECT_EQ(calls, 1);

    CodexCandidates empty({}, tail);
    EXPECT_EQ(empty.next_candidate(), fs::path("/shell/codex"));
    EXPECT_EQ(calls, 2);
    // The sequence remembers that the tail was asked. Further calls at the end give nullopt again
    // and leave the count at 2.
    EXPECT_EQ(empty.next_candidate(), std::nullopt);
    EXPECT_EQ(empty.next_candidate(), std::nullopt);
    EXPECT_EQ(calls, 2);
}

} // namespace
