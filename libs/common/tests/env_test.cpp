/*
 * Checks the environment snapshot and the lookups built on it: the home directory and the XDG base
 * directories. Those lookups take an Environment as an argument, so apart from the one setenv() in
 * the first test, cases are built without touching the process environment.
 */
#include <quenfold/common/env.hpp>
#include <quenfold/common/xdg.hpp>

#include <gtest/gtest.h>

#include <map>

namespace qc = quenfold::common;

namespace {

TEST(Environment, SnapshotLookupAndEnvp) {
    ::setenv("QF_ENV_TEST", "x=y", 1);
    auto env = qc::Environment::current();
    ::unsetenv("QF_ENV_TEST");
    EXPECT_EQ(env.get("QF_ENV_TEST"), "x=y"); // a snapshot, not live
    // A variable set to nothing still exists: get() returns an empty string, and only
    // get_non_empty() treats it as missing.
    env.set("B", "");
    env.set("A", "1");
    env.erase("QF_ENV_TEST");
    EXPECT_EQ(env.get("B"), "");
    EXPECT_EQ(env.get_non_empty("B"), std::nullopt);
    EXPECT_FALSE(env.contains("QF_ENV_TEST"));

    qc::Environment small;
    small.set("Z", "last");
    small.set("A", "first");
    // The entries come out sorted by name, although Z was set first.
    EXPECT_EQ(small.to_envp(), (std::vector<std::string>{"A=first", "Z=last"}));
}

TEST(Environment, HomeDirTreatsEmptyAsUnset) {
    qc::Environment env;
    EXPECT_EQ(qc::home_dir(env), std::nullopt);
    env.set("HOME", "");
    EXPECT_EQ(qc::home_dir(env), std::nullopt);
    env.set("HOME", "/home/user");
    EXPECT_EQ(qc::home_dir(env), std::filesystem::path("/home/user"));
}

TEST(Xdg, VariableThenHomeWithEachCallersRule) {
    using Path = std::optional<std::filesystem::path>;
    struct Case {
        std::map<std::string, std::string> vars;
        Path home;
        Path data;          // any non-empty value
        Path data_absolute; // relative values ignored
        Path state;
        Path runtime;
    };
    const Path h = std::filesystem::path("/h");
    // An empty variable counts as unset, so data falls back to /h/.local/share. A relative "rel"
    // is returned as it is by default, but with XdgValue::Absolute it is skipped and the home
    // fallback applies, or nothing if there is no home. The runtime directory has no home
    // fallback, so without its variable it is empty.
    const Case cases[] = {
        {{{"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}, {"XDG_RUNTIME_DIR", "/r"}},
         h,
         "/d",
         "/d",
         "/s",
         "/r"},
        {{{"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", ""}, {"XDG_RUNTIME_DIR", ""}},
         h,
         "/h/.local/share",
         "/h/.local/share",
         "/h/.local/state",
         std::nullopt},
        {{{"XDG_DATA_HOME", "rel"}, {"XDG_STATE_HOME", "rel"}},
         h,
         "rel",
         "/h/.local/share",
         "rel",
         std::nullopt},
        {{{"XDG_DATA_HOME", "rel"}}, std::nullopt, "rel", std::nullopt, std::nullopt, std::nullopt},
        {{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        qc::Environment env;
        for (const auto& [name, value] : c.vars) {
            // Only the listed variables are set, so the ones a case leaves out are truly absent
            // and not merely empty.
            env.set(name, value);
        }
        EXPECT_EQ(qc::xdg_data_home(env, c.home), c.data);
        EXPECT_EQ(qc::xdg_data_home(env, c.home, qc::XdgValue::Absolute), c.data_absolute);
        EXPECT_EQ(qc::xdg_state_home(env, c.home), c.state);
        EXPECT_EQ(qc::xdg_runtime_dir(env), c.runtime);
    }
}

} // namespace
