/*
 * Checks how Claude token usage becomes per-day buckets, read either from a statistics file or
 * from the JSON lines of session files. The fixture gives each test its own sandbox and state, and
 * its scan() goes through read_claude_sessions with that state, so a result cached by one scan can
 * answer the next one in the same test. Tests about ordering and threads list the files
 * themselves, or build the list by hand, and call scan_claude_session_files directly, which takes
 * no state. File times matter throughout: newer files come first, both when equal counters tie and
 * when a size budget runs out.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <random>

#include <quenfold/claude_code/token_usage.hpp>

#include "sandbox.hpp"

namespace quenfold::claude_code::test {
namespace {

using namespace std::chrono_literals;

// An empty id leaves the "id" member out altogether, which makes the record count by its file and
// line instead of by message.
std::string line(const std::string& id, std::uint64_t output, const std::string& timestamp) {
    Json record = {{"type", "assistant"},
                   {"timestamp", timestamp},
                   {"message", {{"usage", {{"output_tokens", output}}}}}};
    if (!id.empty()) {
        record["message"]["id"] = id;
    }
    return record.dump() + "\n";
}

// No usage and a usage without days both become an empty list, so a test that must tell them apart
// compares the optional itself.
std::vector<engine::DailyTokenBucket> daily(const std::optional<engine::TokenUsage>& usage) {
    return usage ? usage->daily : std::vector<engine::DailyTokenBucket>{};
}

struct TokenUsage : ::testing::Test {
    Sandbox box;
    ClaudeCodeState state;
    // Both paths are built from box, so box has to stay declared above them: members are
    // initialized in declaration order.
    fs::path stats = box.config / "stats-cache.json";
    fs::path projects = box.config / "projects";

    // Only the projects directory is created. The statistics file stays absent until a test writes
    // it.
    TokenUsage() {
        state.stats_cache_path = stats;
        state.projects_dir = projects;
        fs::create_directories(projects);
    }
    fs::path session(const fs::path& relative, const std::string& content) {
        return box.write(projects / relative, content);
    }
    // The seconds count from the Unix epoch and are converted because the file clock may have
    // another epoch. A larger number means a newer file.
    void set_mtime(const fs::path& path, std::int64_t seconds) {
        fs::last_write_time(path, fs::file_time_type::clock::from_sys(
                                      std::chrono::sys_seconds(std::chrono::seconds(seconds))));
    }
    // A failed read is reported as a test failure and then returned as no usage, so the caller's
    // own comparison still runs.
    std::optional<engine::TokenUsage> scan() {
        auto usage = read_claude_sessions(box.ctx, state);
        EXPECT_TRUE(usage) << usage.error().message;
        return usage.value_or(std::nullopt);
    }
};

TEST_F(TokenUsage, StatisticsFileIsPreferred) {
    // On the first day 10 + 5 gives 15, while the negative, fractional and string counters add
    // nothing. An empty model map still makes a bucket of 0, but an entry with a numeric date or
    // without tokensByModel makes none. The repeated date keeps its own bucket, and the file's
    // order is kept.
    box.write(stats, R"({"dailyModelTokens": [
        {"date": "2026-01-02", "tokensByModel": {"a": 10, "b": 5, "c": -3, "d": 1.5, "e": "7"}},
        {"date": "2026-01-01", "tokensByModel": {}},
        {"date": 3, "tokensByModel": {"a": 1}},
        {"date": "2026-01-03"},
        {"date": "2026-01-02", "tokensByModel": {"a": 1}}]})");
    // These 99 tokens would show up in the result if the sessions were read as well.
    session("p/s.jsonl", line("m", 99, "2026-02-01T00:00:00Z"));
    std::vector<std::string> warnings;
    auto usage = read_claude_token_usage(box.ctx, state, 77, warnings);
    ASSERT_TRUE(usage);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(usage->value.daily, (std::vector<engine::DailyTokenBucket>{
                                      {"2026-01-02", 15}, {"2026-01-01", 0}, {"2026-01-02", 1}}));
    // The lifetime is 15 + 0 + 1. The peak is the largest single bucket, so the two buckets of
    // 2026-01-02 are not added up to 16 for it.
    EXPECT_EQ(usage->value.lifetime, 16u);
    EXPECT_EQ(usage->value.peak_daily, 15u);
    // The date is 2026-01-02 although the list also holds 2026-01-01, with zero tokens.
    EXPECT_EQ(usage->value.history,
              engine::TokenHistory::local_sessions("2026-01-02", std::nullopt));
    EXPECT_EQ(usage->provenance,
              (engine::Provenance{engine::DataSource::local_sessions(), engine::DataScope::Device,
                                  engine::DataQuality::Derived, 77}));
    // An empty cache shows that no session scan stored a result.
    EXPECT_FALSE(state.session_usage_cache);

    // Valid JSON of the wrong shape still counts as a readable statistics file: the result is an
    // empty usage without a warning, not the session's 99 tokens.
    box.write(stats, "[]");
    usage = read_claude_token_usage(box.ctx, state, 77, warnings);
    ASSERT_TRUE(usage);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(usage->value, token_usage_from_days({}));
    EXPECT_EQ(usage->value.lifetime, 0u);
    // Without days the peak is absent rather than 0, unlike the lifetime.
    EXPECT_FALSE(usage->value.peak_daily);
    EXPECT_FALSE(usage->value.history.earliest_date);
}

TEST_F(TokenUsage, UnreadableStatisticsFallBackToSessions) {
    // Five MiB of blanks is refused for its size, as the warning text shows, before its content
    // matters. The refusal is only a warning, and the usage then comes from the session file.
    box.write(stats, std::string(5 * 1024 * 1024, ' '));
    session("p/s.jsonl", line("m", 99, "2026-02-01T00:00:00Z"));
    std::vector<std::string> warnings;
    auto usage = read_claude_token_usage(box.ctx, state, 1, warnings);
    ASSERT_TRUE(usage);
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "provider returned invalid data: " + stats.native() + " is too large"});
    EXPECT_EQ(usage->value.daily, (std::vector<engine::DailyTokenBucket>{{"2026-02-01", 99}}));
}

TEST_F(TokenUsage, MessagesCountOnceWithTheirLargestCounter) {
    // The counter first reaches 40 on the second day. The equal value on the third day does not
    // move it, and the three are not summed to 90.
    session("p/a.jsonl", line("msg_1", 10, "2026-01-01T10:00:00Z") +
                             line("msg_1", 40, "2026-01-02T10:00:00Z") +
                             line("msg_1", 40, "2026-01-03T10:00:00Z"));
    EXPECT_EQ(daily(scan()), (std::vector<engine::DailyTokenBucket>{{"2026-01-02", 40}}));
}

TEST_F(TokenUsage, LinesAreReadLeniently) {
    std::string content;
    // A usage directly on the record counts without any message or id.
    content += R"({"timestamp": "2026-01-05T00:00:00Z", "usage": {"input_tokens": 3}})"
               "\n";
    // The negative counter is ignored and leaves 7. The day is the date as written: in UTC this
    // moment is already 2026-01-03, yet it counts for 2026-01-02. The carriage return before the
    // newline does no harm.
    content +=
        R"({"timestamp": "2026-01-02T23:59:59-05:00", "message": {"id": "a", "usage": {"input_tokens": -5, "output_tokens": 7}}})"
        "\r\n";
    // A total of zero makes no bucket, so 2026-01-06 is missing from the expected days.
    content +=
        R"({"timestamp": "2026-01-06", "message": {"id": "z", "usage": {"input_tokens": 0, "output_tokens": 0}}})"
        "\n";
    // 2.0 is written as a float and so is not a token count, even though its value is whole.
    content +=
        R"({"timestamp": "2026-01-06", "message": {"id": "f", "usage": {"output_tokens": 2.0}}})"
        "\n";
    // One character short of a full date, so the record is dropped.
    content +=
        R"({"timestamp": "2026-01-0", "message": {"id": "s", "usage": {"output_tokens": 2}}})"
        "\n";
    content += R"({"timestamp": 20260107, "message": {"id": "n", "usage": {"output_tokens": 2}}})"
               "\n";
    // A byte that is not UTF-8 drops the whole line, even in a member that has nothing to do with
    // usage.
    content +=
        "{\"timestamp\": \"2026-01-08\", \"x\": \"\xff\", \"usage\": {\"output_tokens\": 2}}\n";
    // An empty line and a broken one are skipped, and the lines after them are still read.
    content += "\n{not json\n";
    // The sum stops at the largest 64-bit value. Wrapping around would give 4.
    content +=
        R"({"timestamp": "2026-01-04", "message": {"id": "b", "usage": {"cache_read_input_tokens": 18446744073709551615, "output_tokens": 5}}})"
        "\n";
    // Integers past 64 bits are floats, not faults; a number out of range is.
    content +=
        R"({"timestamp": "2026-01-10", "x": 123456789012345678901234567890, "message": {"id": "g", "usage": {"input_tokens": 99999999999999999999999, "output_tokens": 6}}})"
        "\n";
    content +=
        R"({"timestamp": "2026-01-11", "x": 1e400, "message": {"id": "h", "usage": {"output_tokens": 6}}})"
        "\n";
    // The last line may lack its newline.
    content +=
        R"({"timestamp": "2026-01-09T01:02:03Z", "message": {"id": "c", "usage": {"cache_creation_input_tokens": 4}}})";
    session("p/a.jsonl", content);
    // The days come out in ascending order although the lines were not. On 2026-01-10 only the 6
    // counts, because the other counter is too large for an integer.
    EXPECT_EQ(daily(scan()),
              (std::vector<engine::DailyTokenBucket>{{"2026-01-02", 7},
                                                     {"2026-01-04", 18446744073709551615u},
                                                     {"2026-01-05", 3},
                                                     {"2026-01-09", 4},
                                                     {"2026-01-10", 6}}));
}

TEST_F(TokenUsage, ParallelScanGivesTheSequentialResult) {
    // Newest file first: a tie keeps the newer file's day, a larger counter in
    // an older file wins, and a line past 1 MiB counts like any other.
    std::string long_text(1536 * 1024, 'x');
    // With its 1.5 MiB of text this record makes the line longer than 1 MiB.
    Json long_record = {{"timestamp", "2026-01-07T00:00:00Z"},
                        {"text", long_text},
                        {"message", {{"id", "long"}, {"usage", {{"input_tokens", 9}}}}}};
    std::vector<std::string> contents = {
        line("tie", 40, "2026-01-02T00:00:00Z") + line("grow", 1, "2026-01-02T00:00:00Z"),
        line("tie", 40, "2026-01-05T00:00:00Z") + long_record.dump() + "\n",
        line("grow", 30, "2026-01-03T00:00:00Z") + line("", 2, "2026-01-04T00:00:00Z"),
        line("grow", 30, "2026-01-06T00:00:00Z") + line("", 2, "2026-01-04T00:00:00Z"),
        line("tie", 10, "2026-01-01T00:00:00Z")};
    for (std::size_t i = 0; i < contents.size(); ++i) {
        // The files alternate between two directories while their times fall by one second each,
        // so the newest-first order differs from the order within the directories.
        set_mtime(
            session("p" + std::to_string(i % 2) + "/s" + std::to_string(i) + ".jsonl", contents[i]),
            9000 - static_cast<std::int64_t>(i));
    }
    std::vector<SessionFile> files;
    ASSERT_TRUE(collect_claude_session_files(projects, 0, files));
    auto sequential = scan_claude_session_files(files, 1);
    // "tie" stays on the newest file's day with 40, and "grow" rises from 1 to 30 on the day of
    // the newer of the two files that hold 30. The two records without an id add up to 4, and the
    // long line gives 9.
    EXPECT_EQ(daily(sequential),
              (std::vector<engine::DailyTokenBucket>{
                  {"2026-01-02", 40}, {"2026-01-03", 30}, {"2026-01-04", 4}, {"2026-01-07", 9}}));
    // Sixteen threads are more than the five files, so the case of idle threads is covered too.
    for (unsigned threads : {2u, 3u, 4u, 16u}) {
        EXPECT_EQ(scan_claude_session_files(files, threads), sequential) << threads;
    }
}

TEST_F(TokenUsage, ManyFilesMergeInTheSequentialOrder) {
    // Hundreds of keys repeated across files, counters from a narrow range so
    // that most repeats tie: a tie keeps the newest file's (then the earlier
    // line's) day, whatever the threads, and records without an id count per
    // file and line.
    std::mt19937 random(20260102);
    struct Record {
        std::string id;
        std::uint64_t tokens;
        std::string day;
    };
    // The index stands for age: file 0 gets the latest time below, so walking the indexes upward
    // follows the scan's order.
    std::vector<std::vector<Record>> files(24); // newest first
    for (std::size_t f = 0; f < files.size(); ++f) {
        for (int l = 0; l < 60; ++l) {
            // About one record in eight has no id. The others share 300 ids among 1440 records, so
            // most ids repeat within and across files.
            std::string id = random() % 8 == 0 ? "" : "msg_" + std::to_string(random() % 300);
            int day = 1 + static_cast<int>((f * 3 + static_cast<std::size_t>(l)) % 28);
            files[f].push_back(
                {id, 1 + random() % 4,
                 "2026-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day)});
        }
    }
    // A plain single-threaded model of the merge: the first record seen for a key stays until a
    // strictly larger counter replaces it together with its day.
    std::map<std::string, std::pair<std::uint64_t, std::string>> kept;
    for (std::size_t f = 0; f < files.size(); ++f) {
        std::string content;
        fs::path relative = "p" + std::to_string(f % 3) + "/s" + std::to_string(f) + ".jsonl";
        for (std::size_t l = 0; l < files[f].size(); ++l) {
            const Record& record = files[f][l];
            content += line(record.id, record.tokens, record.day + "T12:00:00Z");
            // The path and line number make this key unique, so records without an id never merge
            // with one another.
            std::string key = record.id.empty()
                                  ? (projects / relative).native() + ":" + std::to_string(l)
                                  : record.id;
            auto [it, inserted] = kept.try_emplace(key, record.tokens, record.day);
            // The comparison must be strict. With <= a tie would move to the later record's day
            // and the model would no longer match the rule.
            if (!inserted && it->second.first < record.tokens) {
                it->second = {record.tokens, record.day};
            }
        }
        set_mtime(session(relative, content), 50000 - static_cast<std::int64_t>(f));
    }
    // The map sorts the days, which gives the ascending order of the scan's buckets.
    std::map<std::string, std::uint64_t> days;
    for (const auto& [key, record] : kept) {
        days[record.second] += record.first;
    }
    std::vector<engine::DailyTokenBucket> expected;
    for (const auto& [day, tokens] : days) {
        expected.push_back({day, tokens});
    }

    std::vector<SessionFile> found;
    ASSERT_TRUE(collect_claude_session_files(projects, 0, found));
    for (unsigned threads : {1u, 2u, 5u, 16u}) {
        EXPECT_EQ(daily(scan_claude_session_files(found, threads)), expected) << threads;
    }
}

TEST_F(TokenUsage, RepeatedKeysTakeTheirLastValue) {
    struct Case {
        std::string lines;
        std::vector<engine::DailyTokenBucket> expected;
    };
    // A later value replaces the earlier one even when it is unusable: the timestamp 7 or the null
    // usage leaves nothing to count, and the string "5" leaves only the 2 input tokens. With
    // "output_tokens" given as 1 and then 8, the total is 2 + 8 = 10.
    const std::vector<Case> cases = {
        {R"({"timestamp":"2026-01-01T00:00:00Z","timestamp":"2026-01-02T00:00:00Z","message":{"id":"a","usage":{"output_tokens":5}}})",
         {{"2026-01-02", 5}}},
        {R"({"timestamp":"2026-01-01T00:00:00Z","timestamp":7,"message":{"id":"a","usage":{"output_tokens":5}}})",
         {}},
        {R"({"timestamp":"2026-01-03","message":{"id":"b","usage":{"output_tokens":1}},"message":{"id":"b","usage":{"output_tokens":9}}})",
         {{"2026-01-03", 9}}},
        // The later message has no usage, so the record's own usage counts.
        {R"({"timestamp":"2026-01-04","usage":{"input_tokens":4},"message":{"id":"c","usage":{"output_tokens":1}},"message":{"id":"c"}})",
         {{"2026-01-04", 4}}},
        {R"({"timestamp":"2026-01-05","usage":{"input_tokens":1},"usage":{"input_tokens":6}})",
         {{"2026-01-05", 6}}},
        {R"({"timestamp":"2026-01-06","message":{"id":"d","usage":{"output_tokens":1},"usage":{"output_tokens":7}}})",
         {{"2026-01-06", 7}}},
        // The second record shares the first one's later id, so they count once.
        {R"({"timestamp":"2026-01-07","message":{"id":"e","id":"f","usage":{"output_tokens":3}}})"
         "\n"
         R"({"timestamp":"2026-01-07","message":{"id":"f","usage":{"output_tokens":2}}})",
         {{"2026-01-07", 3}}},
        {R"({"timestamp":"2026-01-08","message":{"id":"g","usage":{"output_tokens":1,"input_tokens":2,"output_tokens":8}}})",
         {{"2026-01-08", 10}}},
        {R"({"timestamp":"2026-01-09","message":{"id":"h","usage":{"input_tokens":2,"output_tokens":5,"output_tokens":"5"}}})",
         {{"2026-01-09", 2}}},
        {R"({"timestamp":"2026-01-10","message":{"id":"i","usage":{"output_tokens":5},"usage":null}})",
         {}},
    };
    auto path = projects / "p/s.jsonl";
    for (const auto& c : cases) {
        // Each line also through the general reader, which a number past 64 bits selects.
        std::string big = c.lines;
        // Puts the oversized number right after the opening brace of each record, so a case with
        // two lines gets it in both. The number is not a counter, and the expected days stay the
        // same.
        for (std::size_t at = 0; (at = big.find("{\"timestamp\"", at)) != std::string::npos;) {
            big.insert(at + 1, R"("big":123456789012345678901234567890,)");
            at += 2;
        }
        for (const std::string& content : {c.lines, big}) {
            box.write(path, content);
            // The list is built by hand, so neither the directory walk nor the cached result plays
            // a part. With a single file its time decides nothing.
            std::vector<SessionFile> files{{path, std::chrono::nanoseconds(0), content.size()}};
            EXPECT_EQ(daily(scan_claude_session_files(files, 1)), c.expected) << content;
        }
    }
}

TEST_F(TokenUsage, KeysCountHoweverTheyAreWritten) {
    // Escaped key names, a usage only in a later member of the same name, and a
    // large line: none may be passed over as a line without usage.
    std::string big_text(1100 * 1024, 'x');
    session(
        "p/a.jsonl",
        R"({"timestamp":"2026-02-01","message":{"id":"e1","usag\u0065":{"output_tokens":3}}})"
        "\n"
        R"({"timestamp":"2026-02-02","\u0075sage":{"input_tokens":4}})"
        "\n"
        R"({"message":"text","timestamp":"2026-02-03","message":{"id":"m","usage":{"output_tokens":5}}})"
        "\n"
        R"({"message":{"id":"x","usage":{"output_tokens":6}},"timestamp":"2026-02-04","message":[1]})"
        "\n"
        R"({"timestamp":"2026-02-05","text":")" +
            big_text + R"(","message":{"id":"b","usage":{"output_tokens":7}}})" + "\n" +
            R"({"timestamp":"2026-02-06","message":{"id":"t","usage":{"output_tokens":8}}} x)");
    EXPECT_EQ(daily(scan()),
              (std::vector<engine::DailyTokenBucket>{
                  {"2026-02-01", 3}, {"2026-02-02", 4}, {"2026-02-03", 5}, {"2026-02-05", 7}}));
}

// Three identical records, two in one file and one in another, count separately: 3 * 5 = 15.
TEST_F(TokenUsage, RecordsWithoutIdCountPerFileAndLine) {
    std::string record = line("", 5, "2026-01-01T00:00:00Z");
    session("p/a.jsonl", record + record);
    session("q/b.jsonl", record);
    auto usage = scan();
    EXPECT_EQ(daily(usage), (std::vector<engine::DailyTokenBucket>{{"2026-01-01", 15}}));
    EXPECT_EQ(usage->lifetime, 15u);
}

TEST_F(TokenUsage, OnlySessionFilesAreRead) {
    auto target = session("p/real.jsonl", line("a", 1, "2026-01-01T00:00:00Z"));
    fs::create_symlink(target, projects / "p/link.jsonl");
    // The extension must be exactly ".jsonl" in lower case, with a name before it. Only the last
    // extension decides, so "a.b.jsonl" below is read.
    session("p/x.JSONL", line("b", 2, "2026-01-02T00:00:00Z"));
    session("p/.jsonl", line("c", 4, "2026-01-03T00:00:00Z"));
    session("p/x.json", line("d", 8, "2026-01-04T00:00:00Z"));
    session("p/a.b.jsonl", line("e", 16, "2026-01-05T00:00:00Z"));
    // Four directories below the projects directory is the deepest level read. The file one level
    // further down is left out.
    session("1/2/3/4/deep.jsonl", line("f", 32, "2026-01-06T00:00:00Z"));
    session("1/2/3/4/5/deeper.jsonl", line("g", 64, "2026-01-07T00:00:00Z"));
    EXPECT_EQ(daily(scan()), (std::vector<engine::DailyTokenBucket>{
                                 {"2026-01-01", 1}, {"2026-01-05", 16}, {"2026-01-06", 32}}));
}

TEST_F(TokenUsage, SizeBudgetsSkipFiles) {
    // Sparse files: one counted line, then zero bytes up to the size.
    auto sized = [&](const std::string& name, std::uint64_t size, const std::string& day,
                     std::int64_t mtime) {
        // The file name serves as the message id, so records of different files never merge.
        auto path = session(name, line(name, 1, day + "T00:00:00Z"));
        // Extending a file this way fills it with zero bytes, which form a last line that is not
        // JSON and counts for nothing. The assertion leaves only this lambda, not the test.
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
        set_mtime(path, mtime);
    };
    // One byte over 16 MiB is too much for a single file, while exactly 16 MiB is still read.
    sized("over.jsonl", 16777217, "2025-12-31", 5000);
    sized("exact.jsonl", 16777216, "2025-12-30", 4000);
    EXPECT_EQ(daily(scan()), (std::vector<engine::DailyTokenBucket>{{"2025-12-30", 1}}));

    fs::remove(projects / "over.jsonl");
    fs::remove(projects / "exact.jsonl");
    // The clock has not moved, so without this reset the next scan would return the earlier
    // result.
    state.session_usage_cache.reset();
    // Nine files of 15 MiB make 135 MiB, each within the limit for one file but together over the
    // total. Eight of them, 120 MiB, still fit. The times rise with i, so f0 is the oldest.
    for (int i = 0; i < 9; ++i) {
        sized("f" + std::to_string(i) + ".jsonl", 15 * 1024 * 1024,
              "2026-01-0" + std::to_string(i + 1), 1000 + i);
    }
    auto usage = scan();
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->daily.size(), 8u);
    EXPECT_EQ(usage->daily.front().start_date, "2026-01-02"); // the oldest file was skipped
}

TEST_F(TokenUsage, ScanIsCachedForFiveMinutes) {
    auto file = session("p/a.jsonl", line("a", 1, "2026-01-01T00:00:00Z"));
    EXPECT_EQ(scan()->lifetime, 1u);
    // The file now holds 3 tokens, but the scan must go on answering 1 until the cached result
    // expires.
    box.write(file, line("a", 1, "2026-01-01T00:00:00Z") + line("b", 2, "2026-01-01T00:00:00Z"));
    box.clock.advance(299s);
    EXPECT_EQ(scan()->lifetime, 1u);
    // This makes exactly 300 seconds, the first moment at which the files are read again.
    box.clock.advance(1s);
    EXPECT_EQ(scan()->lifetime, 3u);

    // "Nothing found" is cached as well.
    fs::remove(file);
    // The scan just before stored a new result, so a full 300 seconds have to pass again.
    box.clock.advance(300s);
    EXPECT_EQ(scan(), std::nullopt);
    // The outer optional says that a result is stored, the inner one that it was no usage. The
    // assertion has to stop the test before the dereference below.
    ASSERT_TRUE(state.session_usage_cache);
    EXPECT_EQ(state.session_usage_cache->second, std::nullopt);
}

TEST_F(TokenUsage, UnlistableDirectoryWarnsEveryTime) {
    // A missing directory is not stored as a result, so the next scan looks again. This differs
    // from a directory without sessions, whose empty result is kept.
    state.projects_dir = box.config / "missing-projects";
    EXPECT_EQ(scan(), std::nullopt); // not a directory: no usage, no warning
    EXPECT_FALSE(state.session_usage_cache);

    std::vector<SessionFile> files;
    // Called directly on a missing directory, the walk reports the system's error, where scan()
    // above gives no usage.
    auto walked = collect_claude_session_files(box.config / "gone", 0, files);
    ASSERT_FALSE(walked);
    EXPECT_EQ(engine::display_provider_error(walked.error()),
              "provider operation failed: Could not read Claude sessions: No such file or "
              "directory (os error 2)");
    // Depth past four is never listed, so it cannot fail.
    EXPECT_TRUE(collect_claude_session_files(box.config / "gone", 5, files));
}

} // namespace
} // namespace quenfold::claude_code::test
