/*
 * Drives the desktop command table the way a page would: a command name and JSON arguments go in,
 * and a probe captures the reply or rejection. The fixture joins a real engine, a scripted
 * provider, a fake clock and a log file in a temporary directory, so a test can compare both the
 * answer and the lines logged. Together the tests fix the order of checks before a command runs,
 * which commands answer at once and which on the pool, and what failures do to later calls. Many
 * expectations are exact text, so changing a message or a key order breaks them.
 */
#include "commands.hpp"

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostic_log.hpp"
#include "engine_bridge.hpp"
#include "test_host.hpp"
#include <quenfold/testing/temp_dir.hpp>
#include <quenfold/version.hpp>
#include <quenfold/webshell/types.hpp>

namespace quenfold::desktop {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using quenfold::testing::TempDir;
using test::ReplyProbe;
using test::TestHost;

// A Codex provider whose raw requests the test scripts: the engine routes "usage.refresh" and
// "codex.raw" to it.
class ScriptedCodex : public engine::UsageProvider {
  public:
    // Must be set before a request reaches the provider, since calling an empty `std::function`
    // throws. It runs on a pool thread, so whatever it captures by reference has to outlive the
    // reply.
    std::function<engine::ProviderResult<json>(const std::string&, json)> on_raw;

    engine::ProviderDescriptor descriptor() override { return {"codex", "Codex", true, {}, {}}; }
    // The three snapshot calls fail on purpose. The last test of the file depends on that to get a
    // reply that carries an error.
    engine::ProviderResult<engine::ProviderSnapshot> snapshot(const std::string&) override {
        return tl::unexpected(engine::ProviderError::unavailable("not scripted"));
    }
    engine::ProviderResult<engine::ProviderSnapshot> refresh(const std::string&) override {
        return tl::unexpected(engine::ProviderError::unavailable("not scripted"));
    }
    engine::ProviderResult<engine::ProviderSnapshot> cached_snapshot(const std::string&) override {
        return tl::unexpected(engine::ProviderError::unavailable("not scripted"));
    }
    engine::ProviderResult<json> raw_request(const std::string& method, json params) override {
        return on_raw(method, std::move(params));
    }
};

// The engine's callbacks hold a pointer to this object, so a fixture has to stay where it was
// built and cannot be copied or moved while the engine is in use.
struct Fixture {
    TempDir dir;
    TestHost host;
    // `value()` throws when the table cannot be built, so a duplicate registration fails each test
    // that uses the fixture.
    CommandTable table = build_command_table(program_command_registrations()).value();
    // Shared with the engine, which lets a test replace `on_raw` after the engine has been moved
    // into the host.
    std::shared_ptr<ScriptedCodex> codex = std::make_shared<ScriptedCodex>();
    // Starts at 1000 seconds, leaving room for a test to move the clock backwards.
    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
    json discovery = {{"status", "found"}, {"binary", "/usr/bin/codex"}};
    bool discovery_fails = false;

    Fixture() {
        engine::UsageEngine usage_engine;
        EXPECT_TRUE(usage_engine.register_provider(codex).has_value());
        DesktopEngine::Options options;
        // Reads the member on each call, so a test moves time just by changing `now`.
        options.monotonic_now = [this] {
            return now;
        };
        options.discovery_report = [this] {
            if (discovery_fails) {
                // Lets a test make the report fail after the engine itself has already produced
                // its result.
                throw std::runtime_error("report unreadable");
            }
            return discovery;
        };
        host.engine = std::make_shared<DesktopEngine>(std::move(usage_engine), std::move(options));
        DiagnosticLogger::Options log_options;
        // A fixed time keeps the timestamps the same in each run.
        log_options.wall_clock = [] {
            return std::chrono::system_clock::time_point{};
        };
        log_options.error_sink = [](std::string_view) {
        };
        host.logger = std::make_shared<DiagnosticLogger>(LogLocation{log_path(), false},
                                                         std::move(log_options));
    }

    std::filesystem::path log_path() const { return dir.path() / "log" / "quenfold.log"; }

    // The log's lines without their timestamps.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(quenfold::testing::read_file(log_path()));
        for (std::string line; std::getline(in, line);) {
            // Drops the text up to the first space. In a line without a space `find` returns
            // `npos`, adding one wraps to 0, and the whole line is kept.
            lines.push_back(line.substr(line.find(' ') + 1));
        }
        return lines;
    }

    // Sends one command and blocks until its reply or the probe's time limit. A missing reply is
    // recorded as a failure and replaced by a default one, because a function that returns a value
    // cannot use the ASSERT macros.
    ReplyProbe::Reply call(const std::string& command, json args = json::object(),
                           bool raw = false) {
        ReplyProbe probe;
        CommandCall c{command, std::move(args), raw};
        EXPECT_TRUE(table.dispatch(host, c, probe.replier())) << command;
        auto reply = probe.wait();
        EXPECT_TRUE(reply.has_value()) << command << " got no reply";
        return reply.value_or(ReplyProbe::Reply{});
    }
};

// Returns a string rejection without its JSON quotes, and any other value as its dumped text, so
// that a reply of the wrong type shows up in the comparison.
std::string rejection(const ReplyProbe::Reply& reply) {
    EXPECT_FALSE(reply.ok) << reply.value.dump();
    return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
}

TEST(Dispatcher, LeavesUnknownNamesToTheShell) {
    Fixture f;
    // Names must match exactly: a change of case, a space at either end, a shortened or lengthened
    // name and an empty one all miss. Dispatch then returns false and leaves the replier unused,
    // so the caller can still answer.
    for (const char* name : {"Quit_app", " quit_app", "quit_app ", "quit", "", "Integration_status",
                             "app_update_statuses", "no_such_command"}) {
        ReplyProbe probe;
        EXPECT_FALSE(f.table.dispatch(f.host, CommandCall{name}, probe.replier())) << name;
        EXPECT_FALSE(probe.answered());
    }
    EXPECT_TRUE(f.host.exit_requests.empty());
}

TEST(CommandTable, HoldsEveryRegisteredCommandOnce) {
    const auto table = build_command_table(program_command_registrations());
    ASSERT_TRUE(table.has_value()) << table.error();
    // The names are expected in alphabetical order, so a new command needs a line at its sorted
    // place.
    EXPECT_EQ(table->names(), (std::vector<std::string>{"app_update_check",
                                                        "app_update_install",
                                                        "app_update_status",
                                                        "cached_usage",
                                                        "desktop_app_info",
                                                        "diagnostic_log_info",
                                                        "engine_request",
                                                        "hide_auxiliary_window",
                                                        "integration_diagnostics",
                                                        "integration_disconnect",
                                                        "integration_enable_basic",
                                                        "integration_install_enhanced_connector",
                                                        "integration_migrate_collection_controls",
                                                        "integration_refresh_enhanced_version",
                                                        "integration_report_basic",
                                                        "integration_save_configuration",
                                                        "integration_set_basic_enabled",
                                                        "integration_set_collection_provider_ids",
                                                        "integration_set_enhanced_enabled",
                                                        "integration_status",
                                                        "integration_update_enhanced_connector",
                                                        "launch_at_login_enabled",
                                                        "platform_capabilities",
                                                        "quit_app",
                                                        "read_configuration_file",
                                                        "read_notification_credentials",
                                                        "resize_tray_panel",
                                                        "save_notification_credentials",
                                                        "set_launch_at_login",
                                                        "set_settings_title",
                                                        "show_settings",
                                                        "show_token_history",
                                                        "start_history_window_drag",
                                                        "update_tray_indicator",
                                                        "write_diagnostic_log"}));
    EXPECT_EQ(table->find("quit_app")->answered, Answered::at_once);
    EXPECT_EQ(table->find("engine_request")->answered, Answered::on_pool);
    EXPECT_EQ(webshell::command_not_found_text("Quit_app"), "Command Quit_app not found");
}

TEST(CommandTable, ADuplicateNameIsRefusedAtStartUp) {
    // Copied into a vector so that one more registration can follow the program's own.
    std::vector<CommandRegistration> registrations(program_command_registrations().begin(),
                                                   program_command_registrations().end());
    // Runs last, when `engine_request` is already in the table. The refused `add` leaves the first
    // entry as it was, still answered on the pool, yet the build as a whole must fail.
    registrations.push_back([](CommandTable& table) {
        const bool added = table.add({"engine_request", Answered::at_once, "",
                                      [](const CommandInputs&) -> ArgResult<CommandRun> {
                                          return tl::unexpected(std::string("second"));
                                      }});
        EXPECT_FALSE(added);
        EXPECT_EQ(table.find("engine_request")->answered, Answered::on_pool);
    });
    const auto table = build_command_table(registrations);
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error(), "Command `engine_request` is registered more than once.");
}

TEST(CommandTable, SettingsOnlyCommandsAnswerOnlyTheSettingsWindow) {
    CommandTable table;
    int reads = 0;
    // The last argument, `true`, restricts the command to the settings window. The counter shows
    // whether its input reader was entered at all.
    table.add({"guarded", Answered::at_once, "",
               [&reads](const CommandInputs&) -> ArgResult<CommandRun> {
                   ++reads;
                   return CommandRun{[] {
                       return BodyResult(ordered_json("done"));
                   }};
               },
               true});
    TestHost host;
    // The label is compared exactly, so an empty label, a capital letter or a trailing space is
    // refused like any other window.
    for (const char* label : {"", "main", "tray-panel", "token-history", "Settings", "settings "}) {
        ReplyProbe probe;
        ASSERT_TRUE(table.dispatch(host, CommandCall{"guarded", json::object(), false, label},
                                   probe.replier()));
        const auto reply = probe.wait().value();
        EXPECT_EQ(rejection(reply), "Command `guarded` can be used only from the settings window.")
            << label;
    }
    // The window check comes before the arguments are read: six refused calls leave the counter at
    // 0, and only the accepted one raises it to 1.
    EXPECT_EQ(reads, 0);
    ReplyProbe probe;
    ASSERT_TRUE(table.dispatch(host, CommandCall{"guarded", json::object(), false, "settings"},
                               probe.replier()));
    const auto reply = probe.wait().value();
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.value, "done");
    EXPECT_EQ(reads, 1);
}

TEST(CommandTable, WindowCommandsWithoutWindowsAnswerThatThereAreNone) {
    Fixture f;
    for (const char* name :
         {"update_tray_indicator", "resize_tray_panel", "show_settings", "set_settings_title",
          "show_token_history", "start_history_window_drag", "hide_auxiliary_window"}) {
        // The windows are the first input, so bad arguments do not change the answer.
        EXPECT_EQ(rejection(f.call(name, {{"height", "x"}})),
                  "Command `" + std::string(name) +
                      "` needs the application's windows, and there are none here.");
    }
}

// Windows that do nothing: the launch-at-login commands only need the application to be there.
class NoWindows final : public WindowControl {
  public:
    WindowResult update_tray_indicator(const std::string&, std::optional<TrayBadgeImage>,
                                       const std::optional<std::string>&) const override {
        return {};
    }
    WindowResult resize_tray_panel(double) const override { return {}; }
    WindowResult show_settings() const override { return {}; }
    WindowResult set_settings_title(const std::string&) const override { return {}; }
    WindowResult show_token_history(const std::optional<std::string>&,
                                    const std::optional<std::string>&) const override {
        return {};
    }
    WindowResult start_history_window_drag() const override { return {}; }
    WindowResult hide_auxiliary_window(const std::string&) const override { return {}; }
};

TEST(CommandTable, LaunchAtLoginBodiesRunOnThePool) {
    Fixture f;
    // Without this the call would stop at the missing windows and not get as far as the
    // launch-at-login facility.
    f.host.window_control = std::make_shared<NoWindows>();
    const auto home = f.dir.path() / "home";
    // The missing facility is found only inside the pool task, so it comes back as a failed task
    // with the exception's message and not as a plain rejection.
    const std::string missing = rejection(f.call("launch_at_login_enabled"));
    // The text between the two checked ends names the task and is not fixed, so only the start and
    // the end are compared.
    EXPECT_TRUE(missing.starts_with("Launch-at-login task failed: task ")) << missing;
    EXPECT_TRUE(missing.ends_with(
        " panicked with message \"the launch-at-login facility is not registered\""))
        << missing;

    // The `home` directory does not exist yet; enabling has to create it along with the
    // directories below it.
    f.host.launch_at_login = std::make_shared<LaunchAtLogin>(
        AutostartEntry{"Quenfold", "/opt/Quenfold/quenfold-desktop", {}}, home);
    EXPECT_EQ(rejection(f.call("set_launch_at_login", json::object())),
              "invalid args `enabled` for command `set_launch_at_login`: command "
              "set_launch_at_login missing required key enabled");
    EXPECT_EQ(f.call("launch_at_login_enabled").value, false);
    EXPECT_TRUE(f.call("set_launch_at_login", {{"enabled", true}}).value.is_null());
    EXPECT_EQ(f.call("launch_at_login_enabled").value, true);
    EXPECT_TRUE(std::filesystem::exists(*f.host.launch_at_login->entry_path()));
}

TEST(Dispatcher, FixedRecordsKeepTheirMemberOrder) {
    Fixture f;
    // The extra `x` argument must be ignored. Comparing dumped text makes the order of the members
    // count, which a lookup by key would not notice.
    const auto caps = f.call("platform_capabilities", {{"x", 1}});
    EXPECT_TRUE(caps.ok);
    EXPECT_EQ(caps.value.dump(),
              R"({"platform":"linux","displayName":"Linux","trayPopupOnLeftClick":true,)"
              R"("trayIconBadge":true,"trayTitleIndicator":false,"trayTooltip":true,)"
              R"("enhancedCollection":true,"credentialStorage":"a protected local file"})");
    EXPECT_EQ(f.call("desktop_app_info", {{"x", 1}}).value.dump(),
              R"({"version":")" + std::string(quenfold::k_app_version) + R"(","buildNumber":")" +
                  std::string(quenfold::k_app_build) + R"("})");
    // The size limit is 2 * 1024 * 1024 = 2097152 bytes.
    EXPECT_EQ(f.call("diagnostic_log_info").value.dump(),
              R"({"path":")" + f.log_path().string() +
                  R"(","maximumFileBytes":2097152,"retainedBackups":4})");
}

TEST(Dispatcher, QuitAppAsksTheLoopToExitWithZero) {
    Fixture f;
    const auto reply = f.call("quit_app");
    EXPECT_TRUE(reply.ok);
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_EQ(f.host.exit_requests, std::vector<int>{0});

    // Now the host refuses the exit request and throws `ForcedExit` instead. The exception has to
    // pass through dispatch, carry code 0 and leave the page without a reply.
    f.host.exit_deliverable = false;
    ReplyProbe probe;
    try {
        f.table.dispatch(f.host, CommandCall{"quit_app"}, probe.replier());
        ADD_FAILURE() << "quit_app returned although the exit request was refused";
    } catch (const TestHost::ForcedExit& exit) {
        EXPECT_EQ(exit.code, 0);
    }
    EXPECT_FALSE(probe.answered());
}

TEST(Dispatcher, WriteDiagnosticLogReadsItsArguments) {
    struct Case {
        json args;
        bool raw;
        std::string expected; // the rejection, or the line written
    };
    const std::string prefix = "invalid args `level` for command `write_diagnostic_log`: ";
    // Level names are lenient but not trimmed: `Warning` is logged as WARN, while ` error` with
    // its leading space falls back to INFO. Field values become quoted text, so 1 turns into "1",
    // null `fields` count as absent, and unknown keys are ignored. An array holds no keys, so it
    // fails like an object without `level`, and a raw call is refused as a bytes payload.
    const std::vector<Case> cases = {
        {{{"level", "Warning"}, {"category", "ui"}, {"message", "hi"}},
         false,
         "level=WARN category=ui message=\"hi\""},
        {{{"level", " error"}, {"category", "ui"}, {"message", "m"}, {"fields", {{"k", 1}}}},
         false,
         "level=INFO category=ui message=\"m\" k=\"1\""},
        {{{"level", "info"}, {"category", "ui"}, {"message", "m"}, {"fields", nullptr}, {"x", 1}},
         false,
         "level=INFO category=ui message=\"m\""},
        {{{"level", 3}, {"category", "ui"}, {"message", "m"}},
         false,
         prefix + "invalid type: integer `3`, expected a string"},
        {{{"category", "ui"}, {"message", "m"}},
         false,
         prefix + "command write_diagnostic_log missing required key level"},
        {json::array(), false, prefix + "command write_diagnostic_log missing required key level"},
        {{{"level", "info"}, {"category", nullptr}, {"message", "m"}},
         false,
         "invalid args `category` for command `write_diagnostic_log`: invalid type: null, "
         "expected a string"},
        {nullptr, true,
         prefix + "command write_diagnostic_log expected a value for key level but the IPC call "
                  "used a bytes payload"},
    };
    for (const auto& c : cases) {
        // A new fixture for each case starts without a log file, so exactly one line, or no file
        // at all, can be expected.
        Fixture f;
        const auto reply = f.call("write_diagnostic_log", c.args, c.raw);
        if (reply.ok) {
            EXPECT_TRUE(reply.value.is_null());
            ASSERT_EQ(f.log_lines().size(), 1u) << c.args.dump();
            EXPECT_EQ(f.log_lines()[0], c.expected);
        } else {
            EXPECT_EQ(rejection(reply), c.expected);
            EXPECT_FALSE(std::filesystem::exists(f.log_path()));
        }
    }
}

TEST(Dispatcher, MissingStatesAreNamed) {
    Fixture f;
    // Clearing both pointers makes each command report the first state it asks for.
    f.host.engine = nullptr;
    f.host.logger = nullptr;
    EXPECT_EQ(rejection(f.call("cached_usage")),
              "state not managed for field `state` on command `cached_usage`. You must call "
              "`.manage()` before using this command");
    // The wrong type of `level` is not mentioned, which shows that the logger is looked up before
    // the arguments are read.
    EXPECT_EQ(rejection(f.call("write_diagnostic_log", {{"level", 1}})),
              "state not managed for field `logger` on command `write_diagnostic_log`. You must "
              "call `.manage()` before using this command");
    EXPECT_EQ(rejection(f.call("engine_request", {{"method", "health"}})),
              "state not managed for field `state` on command `engine_request`. You must call "
              "`.manage()` before using this command");
}

TEST(EngineRequest, ArgumentsAndParams) {
    Fixture f;
    std::vector<json> seen;
    // Records what reached the provider and sends it back, so the reply shows the params after
    // their trip through the engine.
    f.codex->on_raw = [&](const std::string&, json params) -> engine::ProviderResult<json> {
        seen.push_back(params);
        return json{{"echo", params}};
    };
    EXPECT_EQ(rejection(f.call("engine_request", json::object())),
              "invalid args `method` for command `engine_request`: command engine_request missing "
              "required key method");
    EXPECT_EQ(rejection(f.call("engine_request", {{"method", true}})),
              "invalid args `method` for command `engine_request`: invalid type: boolean `true`, "
              "expected a string");

    // Absent params and an explicit null look the same to the provider: both arrive as null.
    EXPECT_EQ(f.call("engine_request", {{"method", "codex.raw"}}).value.dump(), R"({"echo":null})");
    EXPECT_EQ(f.call("engine_request", {{"method", "codex.raw"}, {"params", nullptr}}).value.dump(),
              R"({"echo":null})");
    // The plain `json` type sorts object keys, so `b` then `a` comes back as `a` then `b`.
    EXPECT_EQ(f.call("engine_request", {{"method", "codex.raw"}, {"params", {{"b", 1}, {"a", 2}}}})
                  .value.dump(),
              R"({"echo":{"a":2,"b":1}})");
    // Only the three valid calls reached the provider; the two with bad arguments were rejected
    // before it.
    EXPECT_EQ(seen.size(), 3u);
    // Three accepted requests leave 4 as the next id. A value of 6 would mean that the rejected
    // calls had used ids as well.
    EXPECT_EQ(f.host.engine->next_request_id.load(), 4u);
}

TEST(EngineRequest, EngineErrorsRejectWithTheMessageAndAreLogged) {
    Fixture f;
    f.codex->on_raw = [](const std::string&, json) -> engine::ProviderResult<json> {
        return tl::unexpected(engine::ProviderError::operation("app-server exited"));
    };
    // The engine itself refuses this method, so the scripted provider is not asked.
    EXPECT_EQ(rejection(f.call("engine_request", {{"method", "no.such"}})),
              "Unsupported engine method: no.such");
    const auto usage = f.call("engine_request", {{"method", "usage.refresh"}});
    // Taken from the reply and expected again in the log, which ties the two texts together
    // without fixing the wording here.
    const std::string usage_error = rejection(usage);
    EXPECT_EQ(f.log_lines(),
              (std::vector<std::string>{
                  "level=ERROR category=engine message=\"Engine returned an error\" "
                  "error=\"Unsupported engine method: no.such\" method=\"no.such\"",
                  "level=ERROR category=engine message=\"Engine returned an error\" error=\"" +
                      usage_error + "\" method=\"usage.refresh\""}));
    // A failed usage.refresh stores nothing.
    EXPECT_TRUE(f.call("cached_usage").value.is_null());
}

TEST(EngineRequest, UsageCacheKeepsTheLastSuccessfulRefresh) {
    Fixture f;
    int calls = 0;
    f.codex->on_raw = [&](const std::string&, json) -> engine::ProviderResult<json> {
        // The counter also rises on the failing call, so the replies are n = 1, an error, then n =
        // 3.
        if (++calls == 2) {
            return tl::unexpected(engine::ProviderError::operation("down"));
        }
        return json{{"n", calls}};
    };
    EXPECT_TRUE(f.call("cached_usage").value.is_null());
    EXPECT_EQ(f.call("engine_request", {{"method", "usage.refresh"}}).value.dump(), R"({"n":1})");
    // 42,900 microseconds are 42.9 ms, and the age is cut to whole milliseconds: 42.
    f.now += std::chrono::microseconds(42'900);
    EXPECT_EQ(f.call("cached_usage").value.dump(),
              R"({"payload":{"n":1},"ageMs":42,"revision":1})");
    // The failed refresh must leave payload, age and revision untouched. The clock has not moved
    // either, so the same text is expected again.
    EXPECT_FALSE(f.call("engine_request", {{"method", "usage.refresh"}}).ok);
    EXPECT_EQ(f.call("cached_usage").value.dump(),
              R"({"payload":{"n":1},"ageMs":42,"revision":1})");
    EXPECT_EQ(f.call("engine_request", {{"method", "usage.refresh"}}).value.dump(), R"({"n":3})");
    f.now -= std::chrono::seconds(5); // a clock that went back gives age 0
    // The revision is 2 and not 3, because the failed refresh in between did not use one up.
    EXPECT_EQ(f.call("cached_usage").value.dump(), R"({"payload":{"n":3},"ageMs":0,"revision":2})");
}

TEST(EngineRequest, PoisonedUsageCache) {
    Fixture f;
    f.codex->on_raw = [](const std::string&, json) -> engine::ProviderResult<json> {
        return json{{"n", 1}};
    };
    // An exception thrown inside `write` marks the cache as poisoned. The test still receives the
    // exception, and the mark stays for the calls that follow.
    EXPECT_THROW(f.host.engine->usage_cache.write([](auto&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(rejection(f.call("cached_usage")), "Quenfold usage cache lock was poisoned.");
    // Storing is skipped, the page still gets its result and the revision is used up.
    EXPECT_EQ(f.call("engine_request", {{"method", "usage.refresh"}}).value.dump(), R"({"n":1})");
    // The first refresh took revision 1 although nothing could be stored, so the next one is 2.
    EXPECT_EQ(f.host.engine->next_usage_revision.load(), 2u);
}

TEST(EngineRequest, AFailingEngineTaskPoisonsTheEngineLock) {
    Fixture f;
    f.codex->on_raw = [](const std::string&, json) -> engine::ProviderResult<json> {
        // Thrown while the request holds the engine lock, which is what poisons it. The quotes in
        // the message check that it is escaped in the rejection.
        throw std::runtime_error("provider \"blew\" up");
    };
    const std::string first = rejection(f.call("engine_request", {{"method", "usage.refresh"}}));
    EXPECT_TRUE(first.starts_with("Quenfold Engine task failed: task ")) << first;
    EXPECT_TRUE(first.ends_with(" panicked with message \"provider \\\"blew\\\" up\"")) << first;
    // Even `health`, which does not need the provider, is refused from now on, because each engine
    // request has to take the poisoned lock.
    EXPECT_EQ(rejection(f.call("engine_request", {{"method", "health"}})),
              "Quenfold Engine lock was poisoned.");
    // The program goes on: at-once commands still answer.
    EXPECT_TRUE(f.call("desktop_app_info").ok);
    const auto lines = f.log_lines();
    // Two failures give two lines; the `desktop_app_info` call adds none. The messages differ,
    // since the first task died while the second ran and reported the poisoned lock.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(
        "level=ERROR category=engine message=\"Engine worker task failed\" error=\"Quenfold "
        "Engine task failed: task "));
    EXPECT_TRUE(lines[0].ends_with("method=\"usage.refresh\""));
    EXPECT_EQ(lines[1], "level=ERROR category=engine message=\"Engine request failed\" "
                        "error=\"Quenfold Engine lock was poisoned.\" method=\"health\"");
}

TEST(EngineRequest, ACancelledTaskRejectsWithThePrefix) {
    Fixture f;
    // A closed pool does not run the task. The page must still get a rejection, as a missing reply
    // would leave it waiting.
    f.host.pool_open = false;
    const std::string text = rejection(f.call("engine_request", {{"method", "health"}}));
    EXPECT_TRUE(text.starts_with("Quenfold Engine task failed: task ")) << text;
    EXPECT_TRUE(text.ends_with(" was cancelled")) << text;
}

TEST(EngineRequest, AtOnceCommandsAnswerWhileASlowRequestRuns) {
    Fixture f;
    std::promise<void> release;
    // Holds the provider inside its request until the test sets `release`.
    auto gate = release.get_future().share();
    std::promise<void> entered;
    f.codex->on_raw = [&](const std::string&, json) -> engine::ProviderResult<json> {
        // A promise can be set only once, so this script allows for a single provider call. The
        // queued `health` request does not come here.
        entered.set_value();
        gate.wait();
        return json{{"slow", true}};
    };
    ReplyProbe slow;
    ASSERT_TRUE(f.table.dispatch(f.host, CommandCall{"engine_request", {{"method", "codex.raw"}}},
                                 slow.replier()));
    // Waits until the slow request is inside the provider and so holds the engine. Without this
    // the later checks could run before it had started and prove nothing.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // A second engine request waits for the engine mutex; the at-once commands do not.
    ReplyProbe queued;
    ASSERT_TRUE(f.table.dispatch(f.host, CommandCall{"engine_request", {{"method", "health"}}},
                                 queued.replier()));
    for (const char* name :
         {"platform_capabilities", "desktop_app_info", "cached_usage", "diagnostic_log_info"}) {
        ReplyProbe probe;
        ASSERT_TRUE(f.table.dispatch(f.host, CommandCall{name}, probe.replier()));
        // Looks without waiting, so the reply has to have been given before dispatch returned.
        EXPECT_TRUE(probe.answered()) << name << " was not answered at once";
    }
    EXPECT_FALSE(slow.answered());
    // Waits a short while on purpose: an empty result shows that the request is still held behind
    // the slow one.
    EXPECT_FALSE(queued.wait(std::chrono::milliseconds(100)).has_value());

    // Has to come before the waits below, because neither request can finish while the gate is
    // closed.
    release.set_value();
    EXPECT_EQ(slow.wait()->value.dump(), R"({"slow":true})");
    const auto health = queued.wait();
    ASSERT_TRUE(health.has_value());
    EXPECT_TRUE(health->ok);
    EXPECT_EQ(health->value["status"], "starting");
}

TEST(UsageDiagnostics, LogsWarningsThenErrors) {
    Fixture f;
    // Covers uneven input: a number among the warnings, a warning that holds a token, a snapshot
    // without an id or quotas, one with an empty list, and an error that is not an object.
    const json reply = {
        {"snapshots",
         {{{"providerId", "codex"},
           {"warnings", {"first problem", 7, "token=abc leaked"}},
           {"quotas", {{"provenance", {{"source", "app_server"}}}}}},
          {{"warnings", {"no id"}}},
          {{"providerId", "claude_code"}, {"warnings", json::array()}}}},
        {"errors", {{{"providerId", "workbuddy"}, {"message", "unsupported"}}, "not an object"}}};
    log_snapshot_diagnostics(*f.host.logger, reply);
    // The 7 is skipped and the empty list logs nothing. Missing ids, sources and messages are
    // written as "null", and the token's value is replaced before it reaches the file. Warnings of
    // all snapshots come before the errors.
    EXPECT_EQ(
        f.log_lines(),
        (std::vector<std::string>{
            "level=WARN category=usage message=\"Agent data request failed\" error=\"first "
            "problem\" provider_id=\"codex\" quota_source=\"app_server\"",
            "level=WARN category=usage message=\"Agent data request failed\" "
            "error=\"token=[REDACTED] leaked\" provider_id=\"codex\" quota_source=\"app_server\"",
            "level=WARN category=usage message=\"Agent data request failed\" error=\"no id\" "
            "provider_id=\"null\" quota_source=\"null\"",
            "level=ERROR category=usage message=\"Agent snapshot failed\" error=\"unsupported\" "
            "provider_id=\"workbuddy\"",
            "level=ERROR category=usage message=\"Agent snapshot failed\" error=\"null\" "
            "provider_id=\"null\""}));
}

TEST(UsageDiagnostics, CodexDiscoveryIsLoggedOnChange) {
    Fixture f;
    f.call("engine_request", {{"method", "providers.list"}});
    // The same report as before, so no second line is expected for this call.
    f.call("engine_request", {{"method", "providers.list"}});
    f.discovery = {{"status", "not_found"}, {"binary", nullptr}, {"attempts", json::array()}};
    f.call("engine_request", {{"method", "providers.list"}});
    // Each report is compared with the one just before it and not with all earlier ones, so going
    // back to the first state is logged again.
    f.discovery = {{"status", "found"}, {"binary", "/usr/bin/codex"}};
    f.call("engine_request", {{"method", "providers.list"}});
    // Four requests give three lines. A found binary is logged as INFO and a missing one as WARN,
    // with null and the empty list written as text.
    EXPECT_EQ(f.log_lines(),
              (std::vector<std::string>{
                  "level=INFO category=discovery message=\"Codex installation detection\" "
                  "binary=\"/usr/bin/codex\" status=\"found\"",
                  "level=WARN category=discovery message=\"Codex installation detection\" "
                  "attempts=\"[]\" binary=\"null\" status=\"not_found\"",
                  "level=INFO category=discovery message=\"Codex installation detection\" "
                  "binary=\"/usr/bin/codex\" status=\"found\""}));
}

TEST(UsageDiagnostics, AResultThatCannotBeKeptIsLoggedAndStillAnswered) {
    Fixture f;
    f.discovery_fails = true;
    // The provider list is ready before the discovery report throws. The failure therefore goes to
    // the log only, and the page gets its complete reply.
    const auto reply = f.call("engine_request", {{"method", "providers.list"}});
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.value.dump(), R"({"providers":[{"available":true,"capabilities":[],)"
                                  R"("displayName":"Codex","id":"codex","instances":[]}]})");
    EXPECT_EQ(f.log_lines(), (std::vector<std::string>{
                                 "level=ERROR category=engine message=\"Engine result could not be "
                                 "kept\" error=\"report unreadable\" method=\"providers.list\""}));
}

TEST(UsageDiagnostics, SnapshotRepliesAreKeptForDiagnostics) {
    Fixture f;
    const auto reply = f.call("engine_request", {{"method", "snapshots.refresh"},
                                                 {"params", {{"providerIds", {"codex"}}}}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    // Copies the value out while the lock is held. The outer level tells whether the read worked,
    // the inner one whether a reply has been stored.
    auto stored = f.host.engine->snapshot_diagnostics.read([](const auto& s) { return s; });
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    // What is kept must equal what the page received, including the error entry for the failed
    // provider.
    EXPECT_EQ(json(reply.value), **stored);
    // The provider failed, so the reply's error is logged.
    ASSERT_EQ(f.log_lines().size(), 1u);
    EXPECT_TRUE(f.log_lines()[0].starts_with(
        "level=ERROR category=usage message=\"Agent snapshot failed\""));
}

} // namespace
} // namespace quenfold::desktop
