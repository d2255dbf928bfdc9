/*
 * Installs, uninstalls, ensures and reports the Claude status line against real files in a
 * Sandbox. Installing rewrites settings.json, saves the earlier line in a backup and records that
 * collection is on; uninstalling works from that backup, deletes the cache and records that
 * collection is off. The reported status is derived from those files, the clock and the
 * configuration directories found. Each test starts with a new tree, but steps within a test build
 * on the files left by the steps before them.
 */
#include <gtest/gtest.h>

#include <quenfold/claude_code/status_cache.hpp>
#include <quenfold/claude_code/status_line.hpp>

#include "sandbox.hpp"

namespace quenfold::claude_code::test {
namespace {

const fs::path k_exe = "/opt/quenfold/quenfold-desktop";
const std::string k_command = "'/opt/quenfold/quenfold-desktop' capture-claude-status";

Json window_json() {
    return {{"used_percentage", 12.5}, {"resets_at", 99}};
}

struct StatusLine : ::testing::Test {
    // Must stay the first member, because the paths below are initialised from box.config.
    Sandbox box;
    fs::path settings = box.config / "settings.json";
    fs::path backup = box.config / "quenfold-statusline-backup.json";
    fs::path preferences = box.config / "quenfold-integration.json";
    fs::path cache = box.config / "quenfold-status.json";

    // The three keys that installing sets; other keys of an existing line are kept.
    Json own_line() const {
        return {{"type", "command"}, {"command", k_command}, {"refreshInterval", 60}};
    }
    // The base holds just the two fields the cache reader requires. The overrides replace whole
    // top-level keys, and the capture time is the zero point for the ages in
    // QuotaStateFollowsTheCache.
    void write_cache(const Json& overrides) {
        Json value = {{"schemaVersion", 1}, {"capturedAt", 1'800'000'000u}};
        value.update(overrides);
        box.write_json(cache, value);
    }
};

TEST_F(StatusLine, InstallOnAFreshMachine) {
    auto status = install_claude_status_line(box.ctx, k_exe);
    ASSERT_TRUE(status) << status.error().message;
    // The inner braces make an object with one key; a single pair would give a two-element array
    // in nlohmann::json.
    EXPECT_EQ(read_json(settings), Json({{"statusLine", own_line()}}));
    // A null previous line records that there was nothing to restore, which tells uninstalling to
    // remove the key.
    EXPECT_EQ(read_json(backup), Json({{"previousStatusLine", nullptr}, {"schemaVersion", 1}}));
    EXPECT_EQ(read_json(preferences),
              Json({{"quotaCollectionDisabled", false}, {"schemaVersion", 1}}));
    // New files are private to the user, whereas an existing settings file keeps its own mode.
    for (const auto& created : {settings, backup, preferences}) {
        EXPECT_EQ(file_mode(created), 0600u) << created;
    }
    // The literal is split to insert the sandbox paths, which must therefore contain nothing that
    // JSON would escape. No cache exists yet, hence waiting_for_session.
    EXPECT_EQ(write_claude_status_line_status(*status), Json::parse(R"({
        "autoEnableAllowed": true, "cachePath": ")" + cache.native() +
                                                                    R"(",
        "claudeVersion": null, "configAmbiguous": false,
        "configCandidates": [")" + box.config.native() + R"("],
        "configSource": "default", "explicitlyDisabled": false,
        "hasExistingStatusLine": false, "installed": true, "lastCapturedAt": null,
        "lastError": null, "quotaAvailable": false, "quotaState": "waiting_for_session",
        "settingsPath": ")" + settings.native() + R"("})"));
}

TEST_F(StatusLine, CommandTextQuotesThePath) {
    // A single quote cannot occur inside a single-quoted shell word, so it is written as a closing
    // quote, an escaped quote and a reopening quote. Blanks and $ need no more, since single
    // quotes keep them literal.
    EXPECT_EQ(status_line_command_text("/opt/it's/app"),
              "'/opt/it'\\''s/app' capture-claude-status");
    EXPECT_EQ(status_line_command_text("/a b/$x"), "'/a b/$x' capture-claude-status");
    // The byte 0xff never occurs in UTF-8, so this path cannot be represented in JSON text.
    EXPECT_EQ(status_line_command_text(fs::path("/opt/\xff/app")), std::nullopt);

    auto refused = install_claude_status_line(box.ctx, fs::path("/opt/\xff/app"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ProviderErrorKind::InvalidData);
    // The refusal has to come before any write, so no settings file appears.
    EXPECT_FALSE(fs::exists(settings));
}

TEST_F(StatusLine, InstallOverAForeignLineKeepsItsKeysAndBacksItUp) {
    Json foreign = {{"type", "command"}, {"command", "~/bin/line.sh"}, {"padding", 2}};
    box.write_json(settings, {{"theme", "dark"}, {"statusLine", foreign}});
    // Differs from the 0600 of new files, so the later check shows that the mode is preserved and
    // not reset.
    fs::permissions(settings, fs::perms(0644));
    ASSERT_TRUE(install_claude_status_line(box.ctx, k_exe));
    Json expected_line = own_line();
    expected_line["padding"] = 2;
    EXPECT_EQ(read_json(settings), Json({{"statusLine", expected_line}, {"theme", "dark"}}));
    EXPECT_EQ(file_mode(settings), 0644u);
    EXPECT_EQ(read_json(backup), Json({{"previousStatusLine", foreign}, {"schemaVersion", 1}}));

    // A second installation (say, from a moved executable) keeps the backup.
    ASSERT_TRUE(install_claude_status_line(box.ctx, "/new/place"));
    // The current line is now our own. Saving it over the backup would lose the foreign line, and
    // uninstalling could no longer restore it.
    EXPECT_EQ(read_json(backup), Json({{"previousStatusLine", foreign}, {"schemaVersion", 1}}));
    EXPECT_EQ(read_json(settings)["statusLine"]["command"], "'/new/place' capture-claude-status");
}

TEST_F(StatusLine, ASymlinkedSettingsFileStaysALinkAndItsTargetIsWritten) {
    // Dotfiles setups link settings.json into a repository, by a relative or absolute path,
    // sometimes through a second link.
    const auto dotfiles = box.dir.make_dir("dotfiles");
    const auto real = dotfiles / "claude-settings.json";
    struct Case {
        fs::path link_text;
        fs::path via; // a second link, or empty
    };
    // Relative link text is resolved from the directory of the link, home/.claude, so ../../ leads
    // to the temporary root that holds dotfiles. In the last case settings.json leads to
    // current.json, which leads to claude-settings.json.
    const Case cases[] = {
        {real, {}},
        {"../../dotfiles/claude-settings.json", {}},
        {dotfiles / "current.json", dotfiles / "current.json"},
    };
    for (const auto& c : cases) {
        // Removes the link itself and not its target. This is needed from the second case on,
        // because create_symlink fails if the name is taken.
        fs::remove(settings);
        box.write_json(real, {{"theme", "dark"}});
        fs::permissions(real, fs::perms(0640));
        if (!c.via.empty()) {
            fs::remove(c.via);
            fs::create_symlink("claude-settings.json", c.via);
        }
        fs::create_symlink(c.link_text, settings);

        ASSERT_TRUE(install_claude_status_line(box.ctx, k_exe)) << c.link_text;
        EXPECT_TRUE(fs::is_symlink(settings)) << c.link_text;
        // The link text must be unchanged too; a link recreated with a resolved path would fail
        // here in the relative case.
        EXPECT_EQ(fs::read_symlink(settings), c.link_text);
        EXPECT_EQ(read_json(real), Json({{"statusLine", own_line()}, {"theme", "dark"}}));
        EXPECT_EQ(file_mode(real), 0640u);

        ASSERT_TRUE(uninstall_claude_status_line(box.ctx)) << c.link_text;
        EXPECT_TRUE(fs::is_symlink(settings)) << c.link_text;
        // There was no line before installing, so the key goes away and the other settings stay.
        EXPECT_EQ(read_json(real), Json({{"theme", "dark"}}));
        EXPECT_EQ(file_mode(real), 0640u);
        if (!c.via.empty()) {
            EXPECT_TRUE(fs::is_symlink(c.via));
        }
        // Only the two files were ever written in the repository.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dotfiles)) {
            ++entries;
        }
        // One entry for the target, plus one for the second link where the case has it. A
        // temporary file left beside the target would raise the count.
        EXPECT_EQ(entries, c.via.empty() ? 1u : 2u);
    }
}

TEST_F(StatusLine, UninstallRestoresThePreviousLine) {
    Json foreign = {{"type", "command"}, {"command", "echo hi"}};
    box.write_json(settings, {{"statusLine", foreign}});
    ASSERT_TRUE(install_claude_status_line(box.ctx, k_exe));
    // Written after installing, so that its absence below is the work of uninstalling.
    write_cache(Json::object());
    auto status = uninstall_claude_status_line(box.ctx);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(read_json(settings), Json({{"statusLine", foreign}}));
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_EQ(read_json(preferences),
              Json({{"quotaCollectionDisabled", true}, {"schemaVersion", 1}}));
    EXPECT_FALSE(status->installed);
    // This field refers to a line that is not ours: it is false after a fresh installation and
    // true here, where the foreign line is back.
    EXPECT_TRUE(status->has_existing_status_line);
    EXPECT_EQ(status->quota_state, "disabled");
    EXPECT_FALSE(status->auto_enable_allowed);
}

TEST_F(StatusLine, UninstallWithoutPreviousLineRemovesTheKey) {
    // The installed state is set up by hand, with a null backup, so this test does not depend on
    // installing.
    box.write_json(settings, {{"statusLine", own_line()}, {"model", "opus"}});
    box.write_json(backup, {{"previousStatusLine", nullptr}, {"schemaVersion", 1}});
    write_cache(Json::object());
    auto status = uninstall_claude_status_line(box.ctx);
    ASSERT_TRUE(status);
    EXPECT_EQ(read_json(settings), Json({{"model", "opus"}}));
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_EQ(status->quota_state, "disabled");
    EXPECT_TRUE(status->explicitly_disabled);
}

TEST_F(StatusLine, UninstallLeavesAForeignLineAlone) {
    // Written as raw text with unsorted keys. Parsing and dumping would sort them, so the exact
    // comparison below shows that the file is not rewritten at all.
    box.write(settings, R"({"statusLine": "my-line", "b": 1, "a": 2})");
    box.write_json(backup, {{"previousStatusLine", "older"}, {"schemaVersion", 1}});
    write_cache(Json::object());
    auto status = uninstall_claude_status_line(box.ctx);
    ASSERT_TRUE(status);
    EXPECT_EQ(testing::read_file(settings), R"({"statusLine": "my-line", "b": 1, "a": 2})");
    // Nothing was restored from the backup, so it stays, while the cache is deleted and collection
    // is turned off all the same.
    EXPECT_TRUE(fs::exists(backup));
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_EQ(status->quota_state, "disabled");
}

TEST_F(StatusLine, SettingsThatAreNotAnObject) {
    box.write(settings, "[1, 2]");
    // Both calls finish, from left to right, before the loop body runs. The second still meets the
    // array because the first was refused without changing the file.
    for (auto result :
         {install_claude_status_line(box.ctx, k_exe), uninstall_claude_status_line(box.ctx)}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
                  ProviderError::invalid_data("Claude settings must be a JSON object"));
    }
    // Reporting is more lenient than writing: valid JSON that is not an object counts as settings
    // without a status line, while the truncated text below is an error.
    auto status = claude_integration_status(box.ctx);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->installed);
    EXPECT_FALSE(status->has_existing_status_line);
    EXPECT_EQ(status->quota_state, "ready_to_enable");

    box.write(settings, "{");
    auto unreadable = claude_integration_status(box.ctx);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind, ProviderErrorKind::InvalidData);

    // With no configuration directory the call itself fails, as unavailable and not as invalid
    // data.
    ClaudeContext nowhere;
    auto missing = claude_integration_status(nowhere);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              ProviderError::unavailable("Claude configuration directory was not found"));
}

TEST_F(StatusLine, PreferencesErrorsAreReportedInTheStatus) {
    // Both files are broken on purpose. The call still succeeds, and the two messages are joined
    // with a semicolon, preferences first.
    box.write_json(preferences, {{"schemaVersion", 2}, {"quotaCollectionDisabled", true}});
    box.write(cache, "{}");
    auto status = claude_integration_status(box.ctx);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->quota_state, "error");
    EXPECT_EQ(status->last_error,
              "provider returned invalid data: Unsupported Claude integration preferences "
              "schema 2; provider returned invalid data: Invalid Claude quota cache: missing "
              "field `schemaVersion`");
    // The stored true is not used, since its schema is not supported, yet automatic enabling is
    // denied as well.
    EXPECT_FALSE(status->explicitly_disabled);
    EXPECT_FALSE(status->auto_enable_allowed);

    // The schema version is missing here too, but the wrong type is what gets reported.
    box.write_json(preferences, {{"quotaCollectionDisabled", "yes"}});
    fs::remove(cache);
    status = claude_integration_status(box.ctx);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->last_error, "provider returned invalid data: Invalid Claude integration "
                                  "preferences: invalid type: string \"yes\", expected a boolean");
}

TEST_F(StatusLine, QuotaStateFollowsTheCache) {
    struct Case {
        Json cache; // null: no cache file
        std::int64_t age;
        std::string state;
    };
    // A nonzero count without an API response keeps waiting at any age tried here, even 100000
    // seconds. A count of 0 goes by age: 299 seconds still waits, 300 gives plan_not_provided. A
    // clock 50 seconds behind the capture also waits, so the difference must not wrap to a huge
    // age. A seen response without windows gives plan_not_provided at once.
    const Case cases[] = {
        {nullptr, 0, "waiting_for_session"},
        {Json{{"captureCount", 3}}, 100000, "waiting_for_quota"},
        {Json{{"captureCount", 0}}, 299, "waiting_for_quota"},
        {Json{{"captureCount", 0}}, 300, "plan_not_provided"},
        {Json{{"captureCount", 0}, {"firstCapturedAt", 0}}, -50, "waiting_for_quota"},
        {Json{{"captureCount", 1}, {"sawApiResponse", true}}, 0, "plan_not_provided"},
        {Json{{"rateLimits", {{"seven_day", window_json()}}}}, 0, "available"},
    };
    // The line has to be installed, or the state would be about enabling it, such as
    // ready_to_enable.
    box.write_json(settings, {{"statusLine", own_line()}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state + " " + c.cache.dump());
        // Clears the cache of the previous case, so a null case really runs without one.
        fs::remove(cache);
        if (!c.cache.is_null()) {
            write_cache(c.cache);
        }
        box.clock.set_unix_seconds(1'800'000'000 + c.age);
        auto status = claude_integration_status(box.ctx);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->installed);
        EXPECT_EQ(status->quota_state, c.state);
        EXPECT_EQ(status->quota_available, c.state == "available");
        // The capture time is reported whenever a cache was read, even if it holds no quota.
        EXPECT_EQ(status->last_captured_at.has_value(), !c.cache.is_null());
    }
}

TEST_F(StatusLine, ConfirmationStatesAndEnsure) {
    // A foreign line needs confirmation and is not replaced unasked.
    box.write_json(settings, {{"statusLine", {{"command", "echo"}}}});
    auto status = ensure_claude_status_line(box.ctx, k_exe);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->quota_state, "status_line_confirmation_required");
    EXPECT_EQ(read_json(settings)["statusLine"]["command"], "echo");

    // Several configuration directories need confirmation too.
    box.write_json(settings, Json::object());
    // A sibling directory with a settings.json counts as a second candidate. The main settings
    // were emptied first, so the foreign line no longer decides the state.
    box.write(box.home / ".claude-2/settings.json", "{}");
    status = ensure_claude_status_line(box.ctx, k_exe);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->quota_state, "path_confirmation_required");
    EXPECT_EQ(status->config_candidates.size(), 2u);
    // Left in place, the second directory would still be a candidate in the steps below.
    fs::remove_all(box.home / ".claude-2");

    // Installed by hand after the user turned collection off: still refreshed.
    box.write_json(preferences, {{"quotaCollectionDisabled", true}, {"schemaVersion", 1}});
    // This line has another path, no quotes and no type key. It is still recognised as our own and
    // brought up to date, where the plain echo above was left alone.
    box.write_json(settings, {{"statusLine", {{"command", "/old/app capture-claude-status"}}}});
    status = ensure_claude_status_line(box.ctx, k_exe);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->installed);
    EXPECT_EQ(read_json(settings), Json({{"statusLine", own_line()}}));
    // After the refresh the stored refusal no longer shows in the status.
    EXPECT_FALSE(status->explicitly_disabled);

    // Nothing in the way: installs.
    fs::remove(settings);
    fs::remove(preferences);
    status = ensure_claude_status_line(box.ctx, k_exe);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->installed);
}

} // namespace
} // namespace quenfold::claude_code::test
