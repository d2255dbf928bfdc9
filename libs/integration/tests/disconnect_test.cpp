/*
 * Checks that disconnect_integration takes back what a connected and installed integration left in
 * the home and data directories. Each test builds a fresh Connected, adds or damages single files,
 * runs the disconnect, and then looks at the files, the in-memory record and the connector runs.
 * Plugins are removed first and files are undone after them. The stored endpoint outlives a
 * failure in either stage, so a stopped disconnect still counts as connected.
 */
#include <quenfold/integration/disconnect.hpp>

#include <quenfold/integration/install.hpp>

#include "fixture.hpp"

#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace qi = quenfold::integration;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using qi::testing::read_text;
using qi::testing::write_text;

// The profile block with both marker lines and its final newline. Placed between "a\n" and "b\n",
// it must disappear whole and leave "a\nb\n".
const std::string k_block = std::string(qi::k_profile_begin) + "\nexport PATH='/d':\"$PATH\"\n" +
                            std::string(qi::k_profile_end) + "\n";

// A connected and installed integration under bash.
struct Connected {
    // Must stay the first member: the paths below are built from fx while members are initialized
    // in declaration order.
    qi::testing::Fixture fx;
    std::shared_ptr<qi::ServiceIntegrationState> s;
    fs::path config = fx.home / ".tethermill/config.json";
    fs::path backup = fx.data / "connector-config.backup.json";
    fs::path marker = fx.data / ".connector-config-originally-absent";

    Connected() {
        auto env = fx.env();
        env.set("SHELL", "/bin/bash");
        s = fx.state(env);
        fx.install_connector();
        // The constructor uses EXPECT because gtest's ASSERT macros return from the function and
        // do not compile in a constructor.
        EXPECT_TRUE(qi::write_stored_token(*s, "tok-9"));
        qi::StoredIntegration r;
        r.endpoint = "https://ingest.example";
        r.user_id = "u";
        r.user_name = "n";
        r.basic_enabled = true;
        r.enhanced_enabled = true;
        r.enhanced_provider_ids = {"codex", "claude_code"};
        r.enhanced_provider_selection_initialized = true;
        EXPECT_TRUE(qi::write_stored_integration(*s, r));
        // The record lives on disk and in memory. Both get the same values, so the disconnect
        // starts from two copies that agree.
        EXPECT_TRUE(qi::with_record(*s, [&](qi::StoredIntegration& stored) { stored = r; }));
        write_text(config, "{\"installed\":true}");
        write_text(fx.home / ".bashrc", "a\n" + k_block + "b\n");
        write_text(fx.home / ".profile", "untouched\n");
    }

    // Lists the "remove" runs in the order they happened, as plugin name, space and stdin. A run
    // with argv {"remove", "codex"} and stdin "Y\n" gives "codex Y\n".
    std::vector<std::string> removals() const {
        std::vector<std::string> out;
        for (const auto& run : fx.runs()) {
            if (run["argv"][0] == "remove") {
                out.push_back(run["argv"][1].get<std::string>() + " " +
                              run["stdin"].get<std::string>());
            }
        }
        return out;
    }
};

// Backup and marker are both present here, and the backup wins: the configuration is restored and
// not deleted.
TEST(Disconnect, UndoesEverythingAndRepeatsWithTheSameAnswer) {
    Connected c;
    write_text(c.backup, "{\"mine\":1}");
    write_text(c.marker, "");
    // An untouched .profile must not even be rewritten with equal text. A replaced file would get
    // a new inode, and one written in place a new modification time.
    struct stat profile_before {};
    ASSERT_EQ(::stat((c.fx.home / ".profile").c_str(), &profile_before), 0);

    const auto first = qi::disconnect_integration(*c.s);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(c.removals(), (std::vector<std::string>{"codex Y\n", "claude Y\n"}));
    EXPECT_EQ(read_text(c.config), "{\"mine\":1}");
    struct stat st {};
    ASSERT_EQ(::stat(c.config.c_str(), &st), 0);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type that
    // st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(c.config.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(read_text(c.fx.home / ".bashrc"), "a\nb\n");
    struct stat profile_after {};
    ASSERT_EQ(::stat((c.fx.home / ".profile").c_str(), &profile_after), 0);
    EXPECT_EQ(profile_after.st_mtim.tv_nsec, profile_before.st_mtim.tv_nsec);
    EXPECT_EQ(profile_after.st_ino, profile_before.st_ino);
    // The data directory must end up empty, so the backup and the marker go too once they have
    // been used.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(c.fx.data)) {
        left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(*qi::copy_record(*c.s), qi::StoredIntegration{});
    EXPECT_FALSE(first->configured);
    EXPECT_FALSE(first->token_present);
    EXPECT_EQ(first->basic_state, qi::BasicState::Disabled);
    EXPECT_FALSE(first->connector_installed);
    EXPECT_EQ(first->enhanced_state, qi::EnhancedState::NotInstalled);
    EXPECT_TRUE(first->enhanced_provider_ids.empty());

    const auto again = qi::disconnect_integration(*c.s);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(qi::write_integration_status(*again), qi::write_integration_status(*first));
    // The backup was used up by the first call. With neither backup nor marker left, the second
    // call has to leave the restored configuration alone.
    EXPECT_EQ(read_text(c.config), "{\"mine\":1}");
}

TEST(Disconnect, TheConnectorConfigurationFollowsTheBackupOrMarker) {
    struct Case {
        bool backup;
        bool marker;
        std::optional<std::string> config_after; // none: deleted
    };
    // A marker alone means there was no configuration before, so the file is deleted. With neither
    // file the installed configuration stays, and a backup alone is copied back.
    for (const auto& k : std::vector<Case>{{false, true, std::nullopt},
                                           {false, false, "{\"installed\":true}"},
                                           {true, false, "{\"old\":1}"}}) {
        Connected c;
        if (k.backup) {
            write_text(c.backup, "{\"old\":1}");
        }
        if (k.marker) {
            write_text(c.marker, "");
        }
        ASSERT_TRUE(qi::disconnect_integration(*c.s));
        EXPECT_EQ(fs::exists(c.config), k.config_after.has_value());
        if (k.config_after) {
            EXPECT_EQ(read_text(c.config), *k.config_after);
        }
        EXPECT_FALSE(fs::exists(c.backup));
        EXPECT_FALSE(fs::exists(c.marker));
    }
}

TEST(Disconnect, PluginRemovalOutcomes) {
    struct Case {
        // A braced list of pairs that each start with a string becomes a JSON object, here mapping
        // a command to the fake's answer.
        json scenario;
        std::optional<std::string> error;
    };
    // A failed removal counts as done when the output says the plugin is absent, on stderr or
    // stdout and in mixed case too. The other failure joins stdout and stderr with one newline and
    // puts eight bullets for each "tok-9", so the mask does not show the token's length.
    const std::vector<Case> cases = {
        {{{"remove codex", {{"stderr", "Plugin codex is NOT Installed\n"}, {"exit", 1}}},
          {"remove claude", {{"stdout", "claude: not found"}, {"exit", 2}}}},
         std::nullopt},
        {{{"remove claude", {{"stdout", "boom tok-9\n"}, {"stderr", "tok-9"}, {"exit", 1}}}},
         "Could not remove the claude integration: boom "
         "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\n"
         "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"},
    };
    for (const auto& k : cases) {
        Connected c;
        c.fx.set_scenario(k.scenario);
        const auto got = qi::disconnect_integration(*c.s);
        if (!k.error) {
            EXPECT_TRUE(got) << got.error();
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), *k.error);
        // Stopped before the files: the connection is still there.
        EXPECT_TRUE(fs::exists(c.s->paths.token_path));
        EXPECT_EQ(qi::copy_record(*c.s)->endpoint, "https://ingest.example");
    }
}

TEST(Disconnect, StopsAtAFileItCannotUndo) {
    {
        Connected c;
        write_text(c.marker, "");
        fs::remove(c.config);
        // With the marker set, the disconnect tries to delete this path as a file. It is now a
        // directory with a child, so the deletion fails.
        fs::create_directories(c.config / "inside");
        const auto got = qi::disconnect_integration(*c.s);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "Is a directory (os error 21)");
        // Both plugins are already gone by then and are not put back.
        EXPECT_EQ(c.removals().size(), 2u);
        EXPECT_EQ(qi::copy_record(*c.s)->endpoint, "https://ingest.example");
    }
    {
        Connected c;
        // The byte 0xE9 opens a three-byte UTF-8 sequence, but a newline follows, so the text is
        // invalid and the block cannot be cut out.
        write_text(c.fx.home / ".bashrc", "caf\xe9\n" + k_block);
        const auto got = qi::disconnect_integration(*c.s);
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().find("valid UTF-8"), std::string::npos) << got.error();
        // The executable is still there because the shell files are handled before it is deleted.
        EXPECT_TRUE(fs::exists(c.s->paths.connector_executable));
    }
}

} // namespace
