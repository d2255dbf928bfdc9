#include <quenfold/common/env.hpp>

#include <gtest/gtest.h>

namespace qc = quenfold::common;

namespace {

TEST(Environment, SnapshotLookupAndEnvp) {
    ::setenv("QF_ENV_TEST", "x=y", 1);
    auto env = qc::Environment::current();
    ::unsetenv("QF_ENV_TEST");
    EXPECT_EQ(env.get("QF_ENV_TEST"), "x=y"); // a snapshot, not live
    env.set("B", "");
    env.set("A", "1");
    env.erase("QF_ENV_TEST");
    EXPECT_EQ(env.get("B"), "");
    EXPECT_EQ(env.get_non_empty("B"), std::nullopt);
    EXPECT_FALSE(env.contains("QF_ENV_TEST"));

    qc::Environment small;
    small.set("Z", "last");
    small.set("A", "first");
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

} // namespace
