/*
 * Drives the status line hook as a whole: a JSON document goes in as text, the capture is recorded
 * in the status cache, and the line to print comes back. That line is the output of an earlier
 * command named in the backup file, or a default text built from the document when there is no
 * such command or it prints nothing. The fixture holds the paths of both files, so a test prepares
 * the backup, calls the hook and inspects the text or the cache.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <quenfold/claude_code/hook.hpp>
#include <quenfold/claude_code/status_cache.hpp>

#include "sandbox.hpp"

namespace quenfold::claude_code::test {
namespace {

using namespace std::chrono_literals;

TEST(DefaultStatusLine, Text) {
    struct Case {
        const char* document;
        const char* text;
    };
    // Halves round to the even neighbour: 42.5 gives 42, 43.5 gives 44 and 0.5 gives 0. Nothing is
    // clamped, so 150 and -0 appear as they are. A window whose percentage isn't a number is
    // dropped, and a name that is empty or no string becomes Claude.
    const Case cases[] = {
        {R"({"model": {"display_name": "Opus"}, "rate_limits": {
            "five_hour": {"used_percentage": 42.5}, "seven_day": {"used_percentage": 13}}})",
         "[Opus] | 5h: 42% | 7d: 13%\n"},
        {"{}", "[Claude]\n"},
        {"[1]", "[Claude]\n"},
        {R"({"model": {"display_name": ""}})", "[Claude]\n"},
        {R"({"model": {"display_name": 7}})", "[Claude]\n"},
        {R"({"model": {"display_name": " Son net "}})", "[ Son net ]\n"},
        {R"({"rate_limits": {"seven_day": {"used_percentage": 99.6}}})", "[Claude] | 7d: 100%\n"},
        {R"({"rate_limits": {"five_hour": {"used_percentage": 43.5},
            "seven_day": {"used_percentage": "5"}}})",
         "[Claude] | 5h: 44%\n"},
        {R"({"rate_limits": {"five_hour": {"used_percentage": 0.5},
            "seven_day": {"used_percentage": 150}}})",
         "[Claude] | 5h: 0% | 7d: 150%\n"},
        {R"({"rate_limits": {"five_hour": {"used_percentage": -0.4}}})", "[Claude] | 5h: -0%\n"},
        {R"({"rate_limits": {"five_hour": {"used_percentage": 42.4}}})", "[Claude] | 5h: 42%\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(default_status_line_text(Json::parse(c.document)), c.text) << c.document;
    }
}

struct Hook : ::testing::Test {
    Sandbox box;
    // box is declared first because these paths are built from it, and members are initialised in
    // order of declaration.
    fs::path backup = box.config / "quenfold-statusline-backup.json";
    fs::path cache = box.config / "quenfold-status.json";

    void previous(const Json& line) {
        box.write_json(backup, {{"previousStatusLine", line}, {"schemaVersion", 1}});
    }
    void previous_command(const std::string& command) { previous({{"command", command}}); }
    // A failure is recorded and becomes an empty string, so a table loop can go on to its next
    // row.
    std::string hook(std::string_view input = "{}") {
        auto output = run_status_line_hook(box.ctx, input);
        EXPECT_TRUE(output) << output.error();
        return output.value_or("");
    }
};

TEST_F(Hook, PreviousCommandSelection) {
    EXPECT_EQ(previous_status_line_command(box.ctx), std::nullopt);
    struct Case {
        Json line;
        std::optional<std::string> command;
    };
    // Only an object with a string command counts; a bare string doesn't. A command that runs
    // capture-claude-status is refused, which keeps the hook from calling itself. An empty command
    // is still returned, and the hook then prints its default line.
    const Case cases[] = {
        {nullptr, std::nullopt},
        {"echo plain", std::nullopt},
        {Json{{"command", 3}}, std::nullopt},
        {Json{{"command", "/x/quenfold capture-claude-status"}}, std::nullopt},
        {Json{{"command", "echo hi"}}, "echo hi"},
        {Json{{"command", ""}}, ""},
    };
    for (const auto& c : cases) {
        previous(c.line);
        EXPECT_EQ(previous_status_line_command(box.ctx), c.command) << c.line.dump();
    }
    box.write(backup, "{broken");
    EXPECT_EQ(previous_status_line_command(box.ctx), std::nullopt);
}

TEST_F(Hook, PreviousOutputIsPassedOnExactly) {
    const std::string document = R"({"model": {"display_name": "Opus"}})";
    struct Case {
        std::string command;
        std::string output;
    };
    // What decides is whether anything reached standard output, not how the command ended: `printf
    // ok; exit 2` is passed on, while a silent success gives the default line. No newline is added
    // to the command's output.
    const Case cases[] = {
        {"printf hello", "hello"},
        {"true", "[Opus]\n"},
        {"exit 2", "[Opus]\n"},
        {"printf ok; exit 2", "ok"},
        {"printf '%s' \"$(cat)\"", document},
        {"printf x >&2", "[Opus]\n"},
        {"", "[Opus]\n"},
        {"kill -9 $$", "[Opus]\n"},
        // A job left running with only its output redirected holds no pipe of ours.
        {"sleep 2 >/dev/null & printf fast", "fast"},
    };
    for (const auto& c : cases) {
        previous_command(c.command);
        EXPECT_EQ(hook(document), c.output) << c.command;
    }
}

TEST_F(Hook, SlowPreviousCommandIsKilledAtTheDeadline) {
    box.ctx.previous_status_line_deadline = 300ms;
    auto marker = box.dir.path() / "survived";
    // If only the sleep were killed, the shell would go straight on to touch, so the marker shows
    // whether the shell died too.
    previous_command("sleep 5; touch " + marker.native());
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(hook(), "[Claude]\n");
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 2s);
    // Called directly, the runner reports the timeout that the hook turns into its default line.
    auto timed_out = run_previous_status_line(box.ctx, "sleep 5", "");
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), ProviderError::operation("Previous Claude status line timed out"));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Hook, LargeInputNeverBlocks) {
    // Two quotes and 524286 letters make 524288 bytes, the largest input taken and more than a
    // pipe holds by default. With cat, input and output must be moved by turns, or both sides
    // would wait on full pipes.
    const std::string input = "\"" + std::string(524286, 'x') + "\"";
    // Ignores its input entirely, then prints.
    previous_command("sleep 0.2; printf done");
    EXPECT_EQ(hook(input), "done");
    // Reads all of it and echoes more than a pipe holds.
    previous_command("cat");
    EXPECT_EQ(hook(input), input);
}

TEST_F(Hook, RecordsTheCaptureBeforePrinting) {
    box.clock.set_unix_seconds(1'800'000'100);
    const std::string document =
        R"({"version": "2.1.0", "rate_limits": {"five_hour": {"used_percentage": 42.7, "resets_at": 1800003600}}})";
    EXPECT_EQ(hook(document), "[Claude] | 5h: 43%\n");
    auto first = read_claude_status_cache(cache);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->capture_count, 1u);
    EXPECT_EQ(first->first_captured_at, 1'800'000'100u);
    EXPECT_EQ(first->rate_limits.five_hour, (ClaudeRateLimitWindow{42.7, 1800003600}));

    box.clock.set_unix_seconds(1'800'000'200);
    // An empty document still counts as a capture. The count and the first time carry over, while
    // the windows are replaced, not merged, so none remain.
    hook("{}");
    auto second = read_claude_status_cache(cache);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->capture_count, 2u);
    EXPECT_EQ(second->first_captured_at, 1'800'000'100u);
    EXPECT_EQ(second->captured_at, 1'800'000'200u);
    EXPECT_TRUE(second->saw_api_response);
    EXPECT_FALSE(second->rate_limits.any());

    // An unreadable cache starts over; it never stops the status line.
    box.write(cache, "not json");
    EXPECT_EQ(hook("{}"), "[Claude]\n");
    EXPECT_EQ(read_claude_status_cache(cache)->capture_count, 1u);
}

TEST_F(Hook, BadInputFails) {
    // One byte over 524288; the size is judged before the blanks are parsed.
    auto too_large = run_status_line_hook(box.ctx, std::string(524289, ' '));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(),
              "provider returned invalid data: Claude status line input is too large");

    auto invalid = run_status_line_hook(box.ctx, "{} x");
    ASSERT_FALSE(invalid);
    // rfind from position 0 tests for a prefix, so the end of the message is left open. The x is
    // the fourth character, hence column 4.
    EXPECT_EQ(invalid.error().rfind("provider returned invalid data: Invalid Claude status line "
                                    "JSON: trailing characters at line 1 column 4",
                                    0),
              0u)
        << invalid.error();
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_EQ(run_status_line_hook(box.ctx, std::string(524286, ' ') + "{}"), "[Claude]\n");
}

TEST_F(Hook, TemporaryFilesOfKilledRunsAreSweptOnlyWhenStale) {
    const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    struct Case {
        std::string name;
        bool old;
        bool removed;
    };
    // Removal needs the exact name, with 12 letters or digits before `.tmp`, and enough age. The
    // near misses have 11 characters, 13, a dash or another prefix.
    const Case cases[] = {
        {".quenfold-status.json.aB3dE6gH9jK0.tmp", true, true},
        {".quenfold-status.json.Zz0000000000.tmp", true, true},
        // A concurrent run's file is fresh.
        {".quenfold-status.json.aB3dE6gH9jK1.tmp", false, false},
        // Not our exact pattern.
        {".quenfold-status.json.aB3dE6gH9jK.tmp", true, false},
        {".quenfold-status.json.aB3dE6gH9jK0_.tmp", true, false},
        {".quenfold-status.json.aB3dE6gH9-K0.tmp", true, false},
        {".settings.json.aB3dE6gH9jK0.tmp", true, false},
        {"quenfold-status.json.aB3dE6gH9jK0.tmp", true, false},
    };
    for (const auto& c : cases) {
        box.write(box.config / c.name, "{");
        if (c.old) {
            fs::last_write_time(box.config / c.name, hour_ago);
        }
    }
    // A link of the right name is not a file of ours, and what it names stays.
    const auto elsewhere = box.dir.path() / "elsewhere";
    box.write(elsewhere, "keep");
    const auto link = box.config / ".quenfold-status.json.LinkLinkLink.tmp";
    fs::create_symlink(elsewhere, link);
    std::error_code ec;
    // A sweep that followed the link would now see a regular file an hour old, so the link must be
    // judged as a link to survive.
    fs::last_write_time(link, hour_ago, ec); // sets the target's time

    EXPECT_EQ(hook(), "[Claude]\n");
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(box.config / c.name), !c.removed) << c.name;
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(elsewhere));
    EXPECT_TRUE(read_claude_status_cache(cache));
}

TEST_F(Hook, OverlappingRunsNeverLeaveAnUnreadableCache) {
    const std::string document =
        R"({"rate_limits": {"seven_day": {"used_percentage": 5, "resets_at": 9}}})";
    std::atomic<bool> done{false};
    std::atomic<int> unreadable{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done) {
            // No cache exists until a first run has written one, and that doesn't count as
            // unreadable.
            if (fs::exists(cache)) {
                ++reads;
                if (!read_claude_status_cache(cache)) {
                    ++unreadable;
                }
            }
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 6; ++w) {
        writers.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                EXPECT_TRUE(run_status_line_hook(box.ctx, document));
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(unreadable.load(), 0);
    auto final_cache = read_claude_status_cache(cache);
    ASSERT_TRUE(final_cache);
    // Runs may overlap between reading the count and writing it, so captures can be lost and 6
    // times 40 is only the upper bound. The last write comes from some writer's 40th run, which
    // found a cache with at least one capture, so 2 is the least.
    EXPECT_GE(final_cache->capture_count, 2u);
    EXPECT_LE(final_cache->capture_count, 240u);
    // No temporary files are left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(box.config), fs::directory_iterator()), 1);
}

} // namespace
} // namespace quenfold::claude_code::test
