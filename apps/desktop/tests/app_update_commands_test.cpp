/*
 * Checks that the update commands work through the program's real command table, including
 * argument errors, window limits and missing state. call() puts the manager and shell into a fake
 * host, dispatches a command and waits for its reply. The host hands both objects out by type, as
 * the commands ask for them. The manager points at an address where nothing answers, so a check
 * fails without a server, and the shell's recorded events show which commands announced something.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_update_commands.hpp"
#include "command_table.hpp"
#include "commands.hpp"
#include "test_host.hpp"

namespace quenfold::desktop {
namespace {

using test::ReplyProbe;
using test::TestHost;

class RecordingShell final : public app_update::UpdateShell {
  public:
    void emit_status(const nlohmann::ordered_json& status) const override {
        std::lock_guard lock(m_mutex);
        m_events.push_back(
            status.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
    // No test here gets as far as a restart, so reaching this is an error and must not pass
    // quietly.
    [[noreturn]] void restart() const override { throw std::logic_error("no restart here"); }
    std::vector<std::string> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

  private:
    mutable std::mutex m_mutex;
    mutable std::vector<std::string> m_events;
};

// Answers state lookups for the two update types and leaves other types to TestHost. An empty
// manager is returned as a null pointer, which is how a test makes the state appear missing.
class UpdateHost final : public TestHost {
  public:
    std::shared_ptr<app_update::AppUpdateManager> manager;
    // Held as the interface type, not as RecordingShell. The lookup returns a void pointer filed
    // under UpdateShell, so it has to point at exactly that type to be cast back correctly.
    std::shared_ptr<app_update::UpdateShell> shell;

    std::shared_ptr<void> state_erased(std::type_index type) const override {
        if (type == typeid(app_update::AppUpdateManager)) {
            return manager;
        }
        if (type == typeid(app_update::UpdateShell)) {
            return shell;
        }
        return TestHost::state_erased(type);
    }
};

struct UpdateCommands : ::testing::Test {
    // Built from the program's own registrations; value() throws if the table cannot be built,
    // which fails the test at setup.
    CommandTable table = build_command_table(program_command_registrations()).value();
    UpdateHost host;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    std::shared_ptr<app_update::AppUpdateManager> manager = [] {
        app_update::UpdaterOptions options;
        options.current_version = "0.1.13";
        // Nothing listens on port 1 of the loopback address.
        options.manifest_url = "https://127.0.0.1:1/fennow/quenfold/latest.json";
        return std::make_shared<app_update::AppUpdateManager>(std::move(options));
    }();

    // The window defaults to settings, the one from which installs are accepted, so a test names a
    // window only when it matters.
    ReplyProbe::Reply call(const std::string& command, nlohmann::json args,
                           const std::string& window = "settings") {
        ReplyProbe probe;
        // Copied into the host on each call, so resetting the fixture's manager takes effect from
        // the next command.
        host.manager = manager;
        host.shell = shell;
        const CommandCall c{command, std::move(args), false, window};
        EXPECT_TRUE(table.dispatch(host, c, probe.replier()));
        auto reply = probe.wait();
        EXPECT_TRUE(reply) << command;
        // If no reply came, the expectation above has already failed; an empty reply lets the test
        // go on without reading a missing value.
        return reply.value_or(ReplyProbe::Reply{});
    }
};

// The steps build on each other: the idle status comes first, then the failed checks, and the
// event count after them is the baseline for the refused installs.
TEST_F(UpdateCommands, StatusCheckAndInstallThroughTheTable) {
    auto status = call("app_update_status", nlohmann::json::object(), "main");
    EXPECT_TRUE(status.ok);
    // Compares the serialized text, so key order counts, and unset fields must be present as null
    // instead of being left out.
    EXPECT_EQ(status.value.dump(),
              R"({"state":"idle","currentVersion":"0.1.13","latestVersion":null,)"
              R"("latestBuildNumber":null,"publishedAt":null,"notes":null,"notesZhCn":null,)"
              R"("lastCheckedAt":null,"downloadedBytes":null,"totalBytes":null,"error":null})");

    auto missing = call("app_update_check", nlohmann::json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "invalid args `force` for command `app_update_check`: command "
                             "app_update_check missing required key force");

    auto failed = call("app_update_check", {{"force", true}});
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed.value.get<std::string>().starts_with("Could not check for updates: "))
        << failed.value.dump();
    const auto events = shell->events();
    // Both events come from the failed check, and the second is the error. The status call and the
    // check without force added none.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[1].starts_with(R"({"state":"error",)"));

    // Installing: only from the settings window, and only after a check offered a package.
    EXPECT_EQ(call("app_update_install", nlohmann::json::object(), "tray-panel").value,
              "Updates can be installed only from the settings window.");
    EXPECT_EQ(call("app_update_install", nlohmann::json::object()).value,
              "Check for updates before installing.");
    // Still two, so neither refused install emitted an event.
    EXPECT_EQ(shell->events().size(), 2u);

    // Without the manager the table says which state is missing.
    manager.reset();
    EXPECT_EQ(call("app_update_status", nlohmann::json::object()).value,
              "state not managed for field `manager` on command `app_update_status`. You must "
              "call `.manage()` before using this command");
}

} // namespace
} // namespace quenfold::desktop
