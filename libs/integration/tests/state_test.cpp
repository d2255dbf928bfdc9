/*
 * Checks how the integration record and its token reach the disk and come back, and what is
 * prepared around them at start-up. A `Fixture` supplies a data directory and an environment.
 * Building a state loads the record, which is then read with `copy_record` or changed with
 * `with_record` under one lock, while the write functions save record and token to separate files.
 * A file has to be in place before the state that should load it is built. Further tests cover
 * leftover temporary files, paths derived from shell and home, and the conversion of clock time.
 */
#include "fixture.hpp"

#include <quenfold/common/clock.hpp>
#include <quenfold/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace quenfold::integration {
namespace {

using testing::Fixture;
using testing::read_text;
using testing::write_text;

// The mask strips the file type, so the result compares directly with 0600, but keeps setuid,
// setgid and sticky bits so that a stray one shows. If `stat` fails, the expectation fails and the
// zeroed struct yields 0.
mode_t file_mode(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(StoredIntegrationReader, AcceptsAndRefusesByTheTypeRules) {
    // 18446744073709551615 is the largest u64 and must be read without loss. One more no longer
    // fits, is taken as a floating point number and is refused as `1.8446744073709552e19`.
    StoredIntegration big;
    big.last_basic_collected_at = 18446744073709551615ULL;
    // Stays at its defaults: null in an optional field counts as absent. Booleans, strings and
    // lists have no such state, so null is an error there.
    StoredIntegration nulls;
    struct Case {
        std::string text;
        std::optional<StoredIntegration> record; // nullopt: expect `error`
        std::string error;
    };
    // Columns count from 1 and mostly name the last character read: in `{"basicEnabled": null}`
    // the null fills columns 18 to 21, hence 21. In the nesting case the object is level one, so
    // the 127th bracket, at column 12 + 127 = 139, opens level 128 and is refused, although the
    // key is unknown and its value would be ignored.
    const std::vector<Case> cases = {
        {"{}", StoredIntegration{}, ""},
        {"[]", StoredIntegration{}, ""},
        {" \t{}\r\n", StoredIntegration{}, ""},
        {R"({"unknown": {"deep": [1, {"x": null}]}, "other": 5})", StoredIntegration{}, ""},
        {R"({"lastBasicCollectedAt": 18446744073709551615})", big, ""},
        {R"({"lastBasicError": null, "enhancedLastCheckedAt": null})", nulls, ""},
        {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
        {R"({"basicEnabled": null})", std::nullopt,
         "invalid type: null, expected a boolean at line 1 column 21"},
        {R"({"endpoint": null})", std::nullopt,
         "invalid type: null, expected a string at line 1 column 17"},
        {R"({"basicProviderIds": null})", std::nullopt,
         "invalid type: null, expected a sequence at line 1 column 25"},
        {R"({"basicProviderIds": ["codex", 1]})", std::nullopt,
         "invalid type: integer `1`, expected a string at line 1 column 32"},
        {R"({"lastBasicCollectedAt": -5})", std::nullopt,
         "invalid value: integer `-5`, expected u64 at line 1 column 27"},
        {R"({"lastBasicCollectedAt": 1.5})", std::nullopt,
         "invalid type: floating point `1.5`, expected u64 at line 1 column 28"},
        {R"({"lastBasicCollectedAt": 18446744073709551616})", std::nullopt,
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 45"},
        {"{\n  \"endpoint\": \"a\",\n  \"endpoint\": \"b\"\n}", std::nullopt,
         "duplicate field `endpoint` at line 3 column 12"},
        {"{} {}", std::nullopt, "trailing characters at line 1 column 4"},
        {"{}x", std::nullopt, "trailing characters at line 1 column 3"},
        {R"("text")", std::nullopt,
         "invalid type: string \"text\", expected struct StoredIntegration at line 1 column 6"},
        {R"({"unknown": )" + std::string(128, '[') + std::string(128, ']') + "}", std::nullopt,
         "recursion limit exceeded at line 1 column 139"},
    };
    for (const auto& c : cases) {
        auto read = read_stored_integration(c.text);
        if (c.record) {
            ASSERT_TRUE(read) << c.text << ": " << read.error();
            EXPECT_EQ(*read, *c.record) << c.text;
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error(), c.error) << c.text;
        }
    }
}

TEST(StoredIntegrationWriter, WritesTheIndentedFileByteForByteAndReadsItBack) {
    Fixture f;
    auto state = f.state();
    StoredIntegration r;
    r.endpoint = "https://ingest.example/a\"b\\c/\u00e9";
    r.user_id = "u\n1";
    r.user_name = "Ann";
    r.basic_enabled = true;
    r.basic_provider_ids = {"codex"};
    r.last_basic_collected_at = 1700000000;
    r.last_enhanced_error = "boom";
    r.enhanced_provider_ids = {"codex", "claude_code"};
    ASSERT_TRUE(write_stored_integration(*state, r));
    // Keys have a fixed order, absent optional values are written as null instead of being left
    // out, and no newline follows the last brace. Changing one of these changes the bytes of the
    // file.
    const std::string expected = "{\n"
                                 "  \"endpoint\": \"https://ingest.example/a\\\"b\\\\c/\u00e9\",\n"
                                 "  \"userId\": \"u\\n1\",\n"
                                 "  \"userName\": \"Ann\",\n"
                                 "  \"basicEnabled\": true,\n"
                                 "  \"basicProviderIds\": [\n"
                                 "    \"codex\"\n"
                                 "  ],\n"
                                 "  \"basicProviderSelectionInitialized\": false,\n"
                                 "  \"basicPerAgentControlsMigrated\": false,\n"
                                 "  \"enhancedEnabled\": false,\n"
                                 "  \"lastBasicCollectedAt\": 1700000000,\n"
                                 "  \"lastBasicReportedAt\": null,\n"
                                 "  \"lastBasicError\": null,\n"
                                 "  \"lastEnhancedError\": \"boom\",\n"
                                 "  \"enhancedVersion\": null,\n"
                                 "  \"enhancedLatestVersion\": null,\n"
                                 "  \"enhancedVersionAvailability\": null,\n"
                                 "  \"enhancedLastCheckedAt\": null,\n"
                                 "  \"enhancedUpdateError\": null,\n"
                                 "  \"enhancedProviderIds\": [\n"
                                 "    \"codex\",\n"
                                 "    \"claude_code\"\n"
                                 "  ],\n"
                                 "  \"enhancedProviderSelectionInitialized\": false,\n"
                                 "  \"enhancedPerAgentControlsMigrated\": false\n"
                                 "}";
    EXPECT_EQ(quenfold::testing::read_file(state->paths.state_path), expected);
    EXPECT_EQ(file_mode(state->paths.state_path), 0600u);
    EXPECT_EQ(*read_stored_integration(expected), r);
    // An empty list stays on the line of its key, whereas a filled one takes a line for each id.
    EXPECT_NE(serialize_stored_integration(StoredIntegration{}).find("\"basicProviderIds\": [],"),
              std::string::npos);
}

TEST(StoredIntegrationWriter, AFailedSaveKeepsTheOldFileWhole) {
    Fixture f;
    auto state = f.state();
    StoredIntegration r;
    r.endpoint = "https://old";
    ASSERT_TRUE(write_stored_integration(*state, r));
    const std::string before = quenfold::testing::read_file(state->paths.state_path);
    // Saved before the limit is lowered, so that there is an old token which the failed save could
    // damage.
    ASSERT_TRUE(write_stored_token(*state, "old-token"));

    // A full disk, as even root meets it: writes past 64 bytes fail.
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit returns EFBIG, the error 27 expected below,
    // instead of ending the process.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit goes down. A process without privileges may raise it again up to the
    // hard limit, but could not restore a lowered hard limit.
    small.rlim_cur = 64;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // Both saves run before the first assertion, and the limit is restored in between. A failing
    // ASSERT leaves the test at once and would otherwise keep the 64-byte limit for the rest of
    // the process.
    r.endpoint = "https://new";
    auto failed = write_stored_integration(*state, r);
    // An ordinary short token would fit under the limit; 100 bytes do not.
    auto token_failed = write_stored_token(*state, std::string(100, 't'));
    ::setrlimit(RLIMIT_FSIZE, &saved);

    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "File too large (os error 27)");
    EXPECT_FALSE(token_failed);
    EXPECT_EQ(quenfold::testing::read_file(state->paths.state_path), before);
    EXPECT_EQ(read_stored_token(*state)->value(), "old-token");
    EXPECT_EQ(f.tmp_entries(), 0u);
    // The two files expected are the record and the token.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(f.data)) {
        ++files;
    }
    EXPECT_EQ(files, 2u); // no temporary file left behind
}

// A save or an installation killed half-way leaves its temporary file (a token one holds the
// token); start-up removes exactly those that are old enough to belong to no running process.
TEST(StaleTemporaries, OnlyOurOldRegularFilesGo) {
    Fixture f;
    const auto outside = f.root.write_file("outside/target", "keep");
    // A save's temporary carries twelve letters or digits between the file name and `.tmp`; an
    // installer script carries two numbers joined by a hyphen.
    const std::vector<std::string> stale = {
        ".service-integration.json.Ab3dEf5hIj7L.tmp",
        ".service-integration.token.0123456789ab.tmp",
        ".connector-installer-4242-1800000000123456789.sh",
    };
    // Most are near misses: `short` has five characters instead of twelve, one has a hyphen among
    // its twelve, others add `.bak`, say `tokens`, lack a number or lack the leading dot. They are
    // aged like the stale ones, so only the name can save them.
    const std::vector<std::string> kept = {
        "service-integration.json",
        "service-integration.token",
        ".service-integration.json.short.tmp",
        ".service-integration.token.0123456789ab.tmp.bak",
        ".service-integration.token.01234567-9ab.tmp",
        ".service-integration.tokens.0123456789ab.tmp",
        ".connector-installer-12-x.sh",
        ".connector-installer--1.sh",
        ".connector-installer-1-2.sh.bak",
        "connector-installer-1-2.sh",
        ".notification-credentials.json.Ab3dEf5hIj7L.tmp", // not an integration file
    };
    // Sets access and modification time the given number of seconds back. AT_SYMLINK_NOFOLLOW
    // dates a link itself and not its target, which the link case below depends on.
    const auto age = [](const std::filesystem::path& path, int seconds) {
        const timespec when{::time(nullptr) - seconds, 0};
        const timespec times[2] = {when, when};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    for (const auto& name : stale) {
        write_text(f.data / name, "tok-secret");
        age(f.data / name, 120);
    }
    for (const auto& name : kept) {
        write_text(f.data / name, "x");
        age(f.data / name, 120);
    }
    // Too young: a concurrent save may still rename it.
    write_text(f.data / ".service-integration.token.Fresh0Fresh0.tmp", "tok-secret");
    // The age limit lies between these 30 seconds and the 120 given to the others.
    age(f.data / ".service-integration.token.Fresh0Fresh0.tmp", 30);
    // Named like ours but not a regular file: neither a link nor what it names is removed.
    std::filesystem::create_symlink(outside, f.data / ".service-integration.json.LinkLinkLink.tmp");
    // Link and target are both made old, so it is the file type that keeps the link, whichever of
    // the two times is looked at.
    age(outside, 120);
    age(f.data / ".service-integration.json.LinkLinkLink.tmp", 120);
    std::filesystem::create_directory(f.data / ".connector-installer-7-8.sh");
    age(f.data / ".connector-installer-7-8.sh", 120);

    remove_stale_temporaries(integration_paths(f.data, f.env()));

    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(f.data)) {
        left.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so both lists are sorted. Comparing the whole
    // directory also catches a file that was wrongly removed.
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(),
                    {".service-integration.token.Fresh0Fresh0.tmp",
                     ".service-integration.json.LinkLinkLink.tmp", ".connector-installer-7-8.sh"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(read_text(outside), "keep");
}

TEST(StoredToken, ReadsBackExactlyAndEndsPrivate) {
    Fixture f;
    auto state = f.state();
    auto none = read_stored_token(*state);
    // A missing token is no error: the outer result succeeds and the optional inside is empty.
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    // The old file is readable by others and, with 14 bytes, longer than the new 4-byte token. The
    // save must therefore tighten the mode and leave no tail of the old text.
    f.root.write_file("data/com.brevane.quenfold/service-integration.token", "old-token-long",
                      0644);
    // The newline at the end must survive, as the token is neither trimmed on writing nor on
    // reading.
    ASSERT_TRUE(write_stored_token(*state, "tok\n"));
    EXPECT_EQ(file_mode(state->paths.token_path), 0600u);
    EXPECT_EQ(quenfold::testing::read_file(state->paths.token_path), "tok\n");
    EXPECT_EQ(read_stored_token(*state)->value(), "tok\n");

    // An empty token reads back as an empty string, which differs from having no token.
    ASSERT_TRUE(write_stored_token(*state, ""));
    EXPECT_EQ(read_stored_token(*state)->value(), "");

    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so reading fails and does not return
    // altered text.
    f.root.write_file("data/com.brevane.quenfold/service-integration.token", "\xff\xfe", 0600);
    EXPECT_EQ(read_stored_token(*state).error(), "stream did not contain valid UTF-8");
}

TEST(IntegrationPaths, ShellChoosesTheProfilesAndHomeFallsBackToTheDataDirectory) {
    const std::filesystem::path home = "/h";
    struct Case {
        std::optional<std::string> shell;
        std::vector<std::string> profiles;
    };
    // The last path component decides, with a trailing slash or `/.` ignored: `/usr/bin/bash/.`
    // still gives bash. `/` and `/bin/..` have no such name, and they fall back to `.profile` like
    // an unknown shell, invalid UTF-8 or an unset variable.
    const std::vector<Case> cases = {
        {"/usr/bin/zsh", {"/h/.zshrc"}},
        {"/bin/bash", {"/h/.bash_profile", "/h/.bashrc"}},
        {"/bin/fish", {"/h/.profile"}},
        {"/bin/sh", {"/h/.profile"}},
        {"zsh", {"/h/.zshrc"}},
        {"/usr/bin/zsh/", {"/h/.zshrc"}},
        {"/usr/bin/bash/.", {"/h/.bash_profile", "/h/.bashrc"}},
        {"/", {"/h/.profile"}},
        {"/bin/..", {"/h/.profile"}},
        {"/bin/\xffzsh", {"/h/.profile"}},
        {std::nullopt, {"/h/.profile"}},
    };
    for (const auto& c : cases) {
        common::Environment env;
        if (c.shell) {
            env.set("SHELL", *c.shell);
        }
        std::vector<std::string> got;
        for (const auto& p : shell_profiles_for(env, home)) {
            got.push_back(p.string());
        }
        EXPECT_EQ(got, c.profiles) << c.shell.value_or("(unset)");
    }

    // Without HOME the data directory takes its place, so the connector's configuration and the
    // shell profiles are looked for beneath it.
    common::Environment no_home;
    no_home.set("SHELL", "/bin/bash");
    const auto paths = integration_paths("/d/com.brevane.quenfold", no_home);
    EXPECT_EQ(paths.connector_config_path, "/d/com.brevane.quenfold/.tethermill/config.json");
    EXPECT_EQ(paths.shell_profiles.front(), "/d/com.brevane.quenfold/.bash_profile");
    EXPECT_EQ(paths.connector_executable,
              "/d/com.brevane.quenfold/connector/current/bin/tethermill");
    EXPECT_EQ(paths.connector_config_absent_marker,
              "/d/com.brevane.quenfold/.connector-config-originally-absent");
}

TEST(BuildState, LoadsAbsentValidAndInvalidStateFiles) {
    Fixture f;
    // No file means a default record, and building the state does not create one; only a save
    // does.
    auto absent = f.state();
    EXPECT_EQ(*copy_record(*absent), StoredIntegration{});
    EXPECT_FALSE(std::filesystem::exists(absent->paths.state_path));

    f.root.write_file("data/com.brevane.quenfold/service-integration.json",
                      "{\"userName\": \"Ann\", \"extra\": 1}\n");
    auto valid = f.state();
    EXPECT_EQ(copy_record(*valid)->user_name, "Ann");
    // Unknown keys are ignored on loading and not kept, so `extra` disappears with the first save.
    ASSERT_TRUE(write_stored_integration(*valid, *copy_record(*valid)));
    EXPECT_EQ(quenfold::testing::read_file(valid->paths.state_path).find("extra"),
              std::string::npos);

    // A file that cannot be parsed makes the build fail. Starting with defaults instead would let
    // the next save overwrite what the file held.
    f.root.write_file("data/com.brevane.quenfold/service-integration.json", "{\"userName\": 5}");
    auto invalid = build_service_integration_state(f.data, f.env(), f.locator());
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "invalid type: integer `5`, expected a string at line 1 column 14");

    std::filesystem::remove(f.data / "service-integration.json");
    // A directory in the file's place gives a read error even for root, which missing permissions
    // would not. It shows that only an absent file counts as empty.
    std::filesystem::create_directory(f.data / "service-integration.json");
    auto unreadable = build_service_integration_state(f.data, f.env(), f.locator());
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "Is a directory (os error 21)");
}

TEST(StateLock, APoisonedLockGivesItsSentence) {
    Fixture f;
    auto state = f.state();
    // An exception that leaves the callback reaches the caller unchanged, but it marks the lock as
    // poisoned. Later access then returns an error, since the record may have been left half
    // changed.
    EXPECT_THROW(
        (void)with_record(*state, [](StoredIntegration&) { throw std::runtime_error("x"); }),
        std::runtime_error);
    EXPECT_EQ(copy_record(*state).error(), "Service Integration state lock was poisoned.");
}

// Lets a test choose the wall time. The monotonic time stays at its epoch, as the conversion under
// test has no use for it.
struct FixedClock final : common::Clock {
    std::chrono::system_clock::time_point wall;
    std::chrono::system_clock::time_point wall_now() const override { return wall; }
    std::chrono::steady_clock::time_point monotonic_now() const override { return {}; }
};

TEST(UnixTime, WholeSecondsAndZeroBeforeTheEpoch) {
    FixedClock clock;
    // One millisecond short of the next second: the fraction is cut off, so the result is
    // 1700000000 and not 1700000001.
    clock.wall = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000999));
    EXPECT_EQ(unix_time_seconds(clock), 1700000000u);
    // The result is unsigned, so ten seconds before the epoch must become 0 instead of wrapping to
    // a huge number.
    clock.wall = std::chrono::system_clock::time_point(std::chrono::seconds(-10));
    EXPECT_EQ(unix_time_seconds(clock), 0u);
}

TEST(CredentialStorage, IsAppendedLast) {
    // An `ordered_json` keeps insertion order. A plain `json` sorts its keys and would put
    // `credentialStorage` before `platform`.
    nlohmann::ordered_json caps{{"platform", "linux"}};
    write_credential_storage(caps);
    EXPECT_EQ(caps.dump(), R"({"platform":"linux","credentialStorage":"a protected local file"})");
}

} // namespace
} // namespace quenfold::integration
