/*
 * Pins down what callers of the WorkBuddy provider can observe: its serialized descriptor, the
 * error texts of its data requests and the order in which the config directory is looked up. The
 * providers are built without a config directory, and the lookup tests fill their own Environment,
 * so results do not depend on the variables of the machine that runs them.
 */
#include "quenfold/workbuddy/provider.hpp"

#include <map>

#include <gtest/gtest.h>

namespace qe = quenfold::engine;
namespace wb = quenfold::workbuddy;

TEST(WorkBuddy, DescriptorIsUnavailableWithOneDefaultInstance) {
    wb::WorkBuddyProvider provider(std::nullopt);
    // The whole serialized text is compared, so a change of key order fails the test as well as a
    // change of value.
    EXPECT_EQ(qe::write_provider_descriptor(provider.descriptor()).dump(),
              R"({"available":false,"capabilities":["account.read","usage.credits"],)"
              R"("displayName":"WorkBuddy","id":"workbuddy","instances":[{"available":false,)"
              R"("displayName":"Default","id":"default"}]})");
}

TEST(WorkBuddy, EveryDataRequestIsUnavailable) {
    wb::WorkBuddyProvider provider(std::nullopt);
    const std::string platform =
        "provider is unavailable: WorkBuddy Desktop is supported on macOS and Windows";
    struct Case {
        std::string instance;
        std::string display;
    };
    // Ids are matched exactly: a capital letter, an empty string or a leading space makes a
    // different instance. The empty id leaves two spaces in a row in its message.
    const Case cases[] = {
        {"default", platform},
        {"Default", "provider is unavailable: WorkBuddy instance Default was not discovered"},
        {"", "provider is unavailable: WorkBuddy instance  was not discovered"},
        {" default", "provider is unavailable: WorkBuddy instance  default was not discovered"},
    };
    for (const auto& c : cases) {
        // The three methods share one signature, so one loop can call them through member
        // pointers. cached_snapshot fails like the others because this provider holds no snapshot.
        for (auto op : {&wb::WorkBuddyProvider::snapshot, &wb::WorkBuddyProvider::refresh,
                        &wb::WorkBuddyProvider::cached_snapshot}) {
            auto reply = (provider.*op)(c.instance);
            ASSERT_FALSE(reply) << c.instance;
            EXPECT_EQ(reply.error().kind, qe::ProviderErrorKind::Unavailable);
            EXPECT_EQ(qe::display_provider_error(reply.error()), c.display);
        }
    }
    EXPECT_FALSE(provider.is_connected());
    auto raw = provider.raw_request("threads.list", nullptr);
    ASSERT_FALSE(raw);
    EXPECT_EQ(qe::display_provider_error(raw.error()),
              "provider capability is not supported: threads.list");
}

TEST(WorkBuddy, ConfigDirTakesTheFirstSetVariableEvenWhenEmpty) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        std::optional<std::string> expected;
    };
    // The first row shows that an empty value still beats a later /w, the second that spaces are
    // not trimmed.
    const Case cases[] = {
        {{{"QUENFOLD_WORKBUDDY_CONFIG_DIR", ""}, {"WORKBUDDY_CONFIG_DIR", "/w"}}, ""},
        {{{"WORKBUDDY_CONFIG_DIR", " /w "}, {"CODEBUDDY_CONFIG_DIR", "/c"}}, " /w "},
        {{{"CODEBUDDY_CONFIG_DIR", "/c"}, {"HOME", "/h"}}, "/c"},
        {{{"HOME", "/h"}, {"USERPROFILE", "/u"}}, "/h/.workbuddy"},
        {{{"USERPROFILE", "/u"}}, "/u/.workbuddy"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        quenfold::common::Environment env;
        for (const auto& [name, value] : c.env) {
            env.set(name, value);
        }
        auto dir = wb::resolve_workbuddy_config_dir(env);
        // Presence is compared first, so expected is read below only when it has a value.
        ASSERT_EQ(dir.has_value(), c.expected.has_value());
        if (dir) {
            EXPECT_EQ(dir->string(), *c.expected);
        }
    }
}
