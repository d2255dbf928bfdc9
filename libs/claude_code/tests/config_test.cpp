/*
 * Checks how the Claude configuration directory is chosen and how JSON files are read and written.
 * The directory tests set variables or lay out a home, then compare the result of
 * resolve_claude_config_dirs: path, candidates, source and ambiguity. The file tests work on real
 * files in a sandbox of their own, so sizes, modes and system errors come from the file system.
 */
#include <gtest/gtest.h>

#include <quenfold/claude_code/config.hpp>

#include "sandbox.hpp"

namespace quenfold::claude_code::test {
namespace {

// A non-empty QUENFOLD_CLAUDE_CONFIG_DIR wins over CLAUDE_CONFIG_DIR, which wins over `.claude`
// under a home. An empty one of the two counts as unset, but an empty HOME still shuts out
// USERPROFILE: with USERPROFILE=/u the path is the bare `.claude`, not `/u/.claude`.
TEST(ClaudeConfigDirs, VariablesDecideThePath) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        std::optional<std::string> path;
        std::string source;
        bool ambiguous;
    };
    // A relative path isn't ambiguous as such: `conf` from CLAUDE_CONFIG_DIR is, `.claude` from an
    // empty HOME isn't.
    const Case cases[] = {
        {{{"QUENFOLD_CLAUDE_CONFIG_DIR", ""}, {"CLAUDE_CONFIG_DIR", "/x"}, {"HOME", "/h"}},
         "/x",
         "claude_config_dir",
         false},
        {{{"QUENFOLD_CLAUDE_CONFIG_DIR", "/q"}, {"CLAUDE_CONFIG_DIR", "/x"}},
         "/q",
         "quenfold_override",
         false},
        {{{"CLAUDE_CONFIG_DIR", "conf"}}, "conf", "claude_config_dir", true},
        {{{"USERPROFILE", "/nonexistent-profile"}},
         "/nonexistent-profile/.claude",
         "default",
         false},
        {{{"HOME", ""}, {"USERPROFILE", "/u"}}, ".claude", "default", false},
        {{{"CLAUDE_CONFIG_DIR", ""}}, std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        ClaudeContext ctx;
        for (const auto& [name, value] : c.env) {
            ctx.env.set(name, value);
        }
        auto dirs = resolve_claude_config_dirs(ctx);
        SCOPED_TRACE(c.path.value_or("(none)"));
        ASSERT_EQ(dirs.has_value(), c.path.has_value());
        if (!dirs) {
            continue;
        }
        EXPECT_EQ(dirs->path, fs::path(*c.path));
        EXPECT_EQ(dirs->candidates, std::vector<fs::path>{fs::path(*c.path)});
        EXPECT_STREQ(dirs->source, c.source.c_str());
        EXPECT_EQ(dirs->ambiguous, c.ambiguous);
        EXPECT_EQ(claude_config_path(ctx), dirs->path);
    }
}

// `.claude-work` counts for its settings.json and `.claude-old` for its projects, while
// `.claude-empty` has neither. `.claude-link` is left out although its target has projects, and
// `.claudeX` is a plain file. The default comes first, then the others by name, whatever order
// they were made in.
TEST(ClaudeConfigDirs, HomeScanFindsOtherConfigurationDirectories) {
    Sandbox box;
    box.write(box.home / ".claude-work/settings.json", "{}");
    fs::create_directories(box.home / ".claude-old/projects");
    fs::create_directories(box.home / ".claude-empty");
    fs::create_directories(box.home / "real-config/projects");
    fs::create_directory_symlink(box.home / "real-config", box.home / ".claude-link");
    box.write(box.home / ".claudeX", "not a directory");
    auto dirs = resolve_claude_config_dirs(box.ctx);
    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->path, box.config);
    EXPECT_EQ(dirs->candidates, (std::vector<fs::path>{box.config, box.home / ".claude-old",
                                                       box.home / ".claude-work"}));
    EXPECT_TRUE(dirs->ambiguous);
    EXPECT_STREQ(dirs->source, "default");
}

TEST(ClaudeConfigDirs, CandidateListStopsAtSixteen) {
    Sandbox box;
    // Twenty siblings and the default make 21, so the default and 15 siblings remain. The numbers
    // 100 to 119 have equal length, so name order is number order.
    for (int i = 0; i < 20; ++i) {
        box.write(box.home / (".claude-" + std::to_string(100 + i)) / "history.jsonl", "");
    }
    auto dirs = resolve_claude_config_dirs(box.ctx);
    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->candidates.size(), 16u);
    EXPECT_EQ(dirs->candidates.front(), box.config);
    EXPECT_TRUE(std::is_sorted(dirs->candidates.begin() + 1, dirs->candidates.end()));
}

TEST(JsonFiles, ReadHonoursTheLimitAndReportsFaults) {
    Sandbox box;
    constexpr std::uint64_t limit = 4194304;
    // Two quotes and 4194302 letters make exactly 4194304 bytes: the limit itself is still
    // accepted.
    std::string exact = "\"" + std::string(limit - 2, 'a') + "\"";
    auto at_limit = box.write(box.config / "settings.json", exact);
    auto read = read_json_file_limited(at_limit, limit);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->get_ref<const std::string&>().size(), limit - 2);

    // The added space keeps the JSON valid, so only the size, one byte over, can cause the
    // failure.
    auto over = box.write(box.config / "big.json", exact + " ");
    auto too_large = read_json_file_limited(over, limit);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), ProviderError::invalid_data(over.native() + " is too large"));

    auto broken = box.write(box.config / "broken.json", "{\n  \"a\": 1,\n}");
    auto invalid = read_json_file_limited(broken, limit);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind, ProviderErrorKind::InvalidData);
    EXPECT_NE(invalid.error().message.find(" at line 3 column 1"), std::string::npos)
        << invalid.error().message;

    auto missing = read_json_file_limited(box.config / "missing.json", limit);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ProviderError::operation("No such file or directory (os error 2)"));
}

TEST(JsonFiles, LaterDuplicateKeyWins) {
    Sandbox box;
    auto path = box.write(box.config / "dup.json", R"({"a": 1, "a": 2})");
    auto read = read_json_file_limited(path, 100);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, Json({{"a", 2}}));
}

TEST(JsonFiles, WritePrettyPrintsSortedAndKeepsModes) {
    Sandbox box;
    Json value = Json::object();
    // Keys go in unsorted and must come out sorted at both levels; 40.0 keeps its fraction, empty
    // containers stay on one line and no newline ends the file.
    value["schemaVersion"] = 1;
    value["captureCount"] = 2;
    value["nested"] = {{"z", Json::array()}, {"b", Json::object()}, {"a", 40.0}};
    auto target = box.config / "sub/dir/quenfold-status.json";
    ASSERT_TRUE(write_json_atomically(target, value));
    EXPECT_EQ(testing::read_file(target), "{\n"
                                          "  \"captureCount\": 2,\n"
                                          "  \"nested\": {\n"
                                          "    \"a\": 40.0,\n"
                                          "    \"b\": {},\n"
                                          "    \"z\": []\n"
                                          "  },\n"
                                          "  \"schemaVersion\": 1\n"
                                          "}");
    EXPECT_EQ(file_mode(target), 0600u);

    auto settings = box.write(box.config / "settings.json", "{}");
    // 0644 differs from the 0600 of a new file, so the check below tells a kept mode from a fresh
    // one.
    fs::permissions(settings, fs::perms(0644));
    ASSERT_TRUE(write_json_atomically(settings, Json{{"k", "v"}}));
    EXPECT_EQ(file_mode(settings), 0644u);
    // A failed write names only the system's error.
    fs::create_directories(box.config / "taken");
    auto failed = write_json_atomically(box.config / "taken", Json::object());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), ProviderError::operation("Is a directory (os error 21)"));
    fs::remove(box.config / "taken");
    // Nothing but the targets is left behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(box.config)) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"settings.json", "sub"}));
}

} // namespace
} // namespace quenfold::claude_code::test
