/*
 * Checks how rate limits are recovered from local session history: normalising a window, picking
 * records from lines, choosing files, reading the end of large ones, and caching the scan. Most
 * tests fill a temporary home with sessions and archived_sessions files, call
 * read_session_rate_limits and look in rateLimitsByLimitId to see which records won. Where age
 * decides, they set modification times first, and only the cache test depends on FakeClock.
 */
#include <quenfold/codex/session_limits.hpp>
#include <quenfold/testing/fake_clock.hpp>
#include <quenfold/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using quenfold::codex::Json;
using namespace quenfold::codex;

namespace {

// A session line carrying one rate-limit object under payload.rate_limits.
std::string limits_line(const std::string& limits) {
    // The newline is part of the result, so several records can be joined with + to form a file.
    return R"({"type":"event_msg","payload":{"type":"token_count","rate_limits":)" + limits +
           "}}\n";
}

// The used value acts as a marker: used_of reads it back, and distinct values show which line or
// file was taken.
std::string codex_line(int used, const std::string& id = "codex") {
    return limits_line(R"({"limit_id":")" + id + R"(","primary":{"used_percent":)" +
                       std::to_string(used) + R"(,"window_minutes":300,"resets_at":2000000000}})");
}

// All times lie about 1000 hours back, so files without a set time count as newer. The base is
// read again on each call, and a later call with a larger number still gives a newer file.
void set_mtime(const fs::path& path, int seconds_after_epoch_base) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1000) +
                                  std::chrono::seconds(seconds_after_epoch_base));
}

// at throws when the id or its window is missing, so a lost record fails the test and never reads
// as 0.
int used_of(const Json& result, const std::string& id) {
    return result.at("rateLimitsByLimitId").at(id).at("primary").at("usedPercent").get<int>();
}

} // namespace

TEST(SessionLimits, WindowNormalisationTable) {
    struct Case {
        const char* input;
        const char* expected; // "none" when no window
    };
    // Values are rounded to integers with halves going away from zero: 99.5 gives 100, 42.5 gives
    // 43 and -0.5 gives -1. A number too large, such as 1e300, stops at the largest signed 64-bit
    // value. Without a numeric used value there is no window, whereas an unreadable reset time
    // loses only that field.
    const Case cases[] = {
        {R"({"used_percent":99.5})", R"({"usedPercent":100})"},
        {R"({"used_percent":42.5,"window_minutes":300.4,"resets_at":"soon"})",
         R"({"usedPercent":43,"windowDurationMins":300})"},
        {R"({"used_percent":-0.5})", R"({"usedPercent":-1})"},
        {R"({"used_percent":1e300})", R"({"usedPercent":9223372036854775807})"},
        {R"({"usedPercent":7,"windowDurationMins":10080,"resetsAt":1700000000,"x":1})",
         R"({"resetsAt":1700000000,"usedPercent":7,"windowDurationMins":10080})"},
        // The snake-case name decides once present, even when null.
        {R"({"used_percent":null,"usedPercent":5})", "none"},
        {R"({"used_percent":"40"})", "none"},
        {R"({})", "none"},
        {R"([1])", "none"},
    };
    for (const auto& c : cases) {
        auto window = normalize_rate_limit_window(Json::parse(c.input));
        // The word is not valid JSON text, so it can never equal a real dump.
        if (std::string(c.expected) == "none") {
            EXPECT_FALSE(window.has_value()) << c.input;
        } else {
            ASSERT_TRUE(window.has_value()) << c.input;
            EXPECT_EQ(window->dump(), c.expected) << c.input;
        }
    }
}

TEST(SessionLimits, RecordFieldsAndCredits) {
    quenfold::testing::TempDir home;
    // Snake-case and camel-case names are mixed in one record on purpose. The unreadable primary
    // window is left out without losing the record, null members disappear, and the balance stays
    // a string. The same record appears both as rateLimits and under its id.
    home.write_file(
        "sessions/2026/01/02/a.jsonl",
        limits_line(R"({"limitId":"codex","limit_name":null,"planType":"plus",)"
                    R"("primary":{"used_percent":"x"},"secondary":{"usedPercent":3,"resetsAt":9},)"
                    R"("credits":{"balance":"12.5","has_credits":true,"unlimited":null}})"));
    auto result = read_session_rate_limits(home.path());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->dump(),
              R"({"rateLimits":{"credits":{"balance":"12.5","hasCredits":true},"limitId":"codex",)"
              R"("planType":"plus","secondary":{"resetsAt":9,"usedPercent":3}},)"
              R"("rateLimitsByLimitId":{"codex":{"credits":{"balance":"12.5","hasCredits":true},)"
              R"("limitId":"codex","planType":"plus","secondary":{"resetsAt":9,"usedPercent":3}}},)"
              R"("source":"local_sessions"})");
}

TEST(SessionLimits, LineSelectionRules) {
    quenfold::testing::TempDir home;
    std::string text;
    text += codex_line(10);
    text += codex_line(20); // later line of the same file wins
    // limit_id is present, so it decides although it is null; "other" is not used as a fallback
    // and the line is skipped for lack of an id.
    text += limits_line(R"({"limit_id":null,"limitId":"other","primary":{"used_percent":1}})");
    text += limits_line(R"({"primary":{"used_percent":1}})"); // no id
    // A line that does not parse is passed over, and the one after it still counts.
    text += R"({"payload":{"rate_limits":{"limit_id":"broken")"
            "\n"; // not JSON
    // Here rate_limits is only the text of a note; the record sits under the camel-case key. The
    // carriage return before the newline must not spoil parsing, and an id is enough for a record
    // even without a window.
    text += R"({"payload":{"note":"rate_limits","rateLimits":{"limitId":"camel"}}})"
            "\r\n";
    home.write_file("sessions/a.jsonl", text);
    auto result = read_session_rate_limits(home.path());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(used_of(*result, "codex"), 20);
    EXPECT_EQ(result->at("rateLimitsByLimitId").size(), 2u);
    EXPECT_EQ(result->at("rateLimitsByLimitId").at("camel").dump(), R"({"limitId":"camel"})");
}

TEST(SessionLimits, NewerFileWinsAndNamesAreReadOnce) {
    quenfold::testing::TempDir home;
    auto older = home.write_file("sessions/2026/01/old.jsonl", codex_line(30) + codex_line(31));
    auto newer = home.write_file("sessions/2026/02/new.jsonl", codex_line(40));
    // Same file name in the archive, modified last: the sessions copy is never read.
    auto archived = home.write_file("archived_sessions/old.jsonl", codex_line(50, "other"));
    set_mtime(older, 10);
    set_mtime(newer, 20);
    set_mtime(archived, 30);
    auto result = read_session_rate_limits(home.path());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(used_of(*result, "codex"), 40);
    EXPECT_EQ(used_of(*result, "other"), 50);
    // The newest file holds "other", yet a codex record is preferred for rateLimits whatever its
    // age.
    EXPECT_EQ(result->at("rateLimits").at("limitId"), "codex");
}

TEST(SessionLimits, FilesThatAreNotRegularAreSkippedWithoutBlocking) {
    quenfold::testing::TempDir home;
    auto real = home.write_file("sessions/2026/real.jsonl", codex_line(12));
    // An old time puts the real file behind the freshly made FIFO, so a scan from newest to oldest
    // meets the FIFO first.
    set_mtime(real, 10);
    // Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends, so reading
    // either like an ordinary file would hang the scan.
    const auto fifo = home.path() / "sessions/2026/fifo.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", home.path() / "sessions/2026/zero.jsonl");
    // A separate thread turns a hang into a failure after five seconds.
    auto read =
        std::async(std::launch::async, [&] { return read_session_rate_limits(home.path()); });
    // On a timeout the writer end is opened and closed, which releases a reader waiting in open
    // and gives it end of file. Without that, read.get() below would wait forever.
    if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the scan blocked";
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)); // let the reader go
    }
    auto result = read.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(used_of(*result, "codex"), 12);
}

TEST(SessionLimits, FileDiscoveryDepthAndNames) {
    quenfold::testing::TempDir home;
    // Each file carries its own id, so the ids found show exactly which files were read. An
    // upper-case extension, a further suffix and a name that is nothing but the extension are
    // refused. Counting the file itself as a level, sessions is searched five levels deep and
    // archived_sessions two.
    home.write_file("sessions/FILE.JSONL", codex_line(1, "upper"));
    home.write_file("sessions/notes.jsonl.bak", codex_line(1, "bak"));
    home.write_file("sessions/.jsonl", codex_line(1, "dot"));
    home.write_file("sessions/1/2/3/4/deep.jsonl", codex_line(1, "depth5"));
    home.write_file("sessions/1/2/3/4/5/deeper.jsonl", codex_line(1, "depth6"));
    home.write_file("archived_sessions/top.jsonl", codex_line(1, "arch1"));
    home.write_file("archived_sessions/x/one.jsonl", codex_line(1, "arch2"));
    home.write_file("archived_sessions/x/y/two.jsonl", codex_line(1, "arch3"));
    auto result = read_session_rate_limits(home.path());
    ASSERT_TRUE(result.has_value());
    Json ids = Json::array();
    for (const auto& [id, record] : result->at("rateLimitsByLimitId").items()) {
        ids.push_back(id);
    }
    EXPECT_EQ(ids.dump(), R"(["arch1","arch2","depth5"])");
    // Without a "codex" record the smallest id stands in.
    EXPECT_EQ(result->at("rateLimits").at("limitId"), "arch1");
}

TEST(SessionLimits, OnlyTheNewest64FilesAreRead) {
    quenfold::testing::TempDir home;
    auto oldest = home.write_file("sessions/f000.jsonl", codex_line(99));
    set_mtime(oldest, 0);
    // These 64 newer files parse but hold no limits, and the only record is in the 65th by age.
    // Finding nothing shows that the limit counts files, not records found.
    for (int i = 1; i <= 64; ++i) {
        auto path = home.write_file("sessions/f" + std::to_string(1000 + i) + ".jsonl",
                                    "{\"payload\":{}}\n");
        set_mtime(path, 100 + i);
    }
    EXPECT_FALSE(read_session_rate_limits(home.path()).has_value());
}

TEST(SessionLimits, TailRuleAtFourMebibytes) {
    constexpr std::size_t k_tail = 4 * 1024 * 1024;
    auto file_of_size = [](const std::string& first_line, std::size_t size) {
        std::string text = first_line;
        std::string filler = "{\"pad\":\"" + std::string(100, 'x') + "\"}\n";
        while (text.size() + filler.size() <= size) {
            text += filler;
        }
        // Blanks and a newline bring the text to exactly the requested size. The subtraction is
        // unsigned, so the filler must stop at least one byte short: at 4194304 bytes it leaves 7,
        // filled by 6 blanks and the newline.
        text += std::string(size - text.size() - 1, ' ') + "\n";
        return text;
    };
    struct Case {
        std::size_t size;
        bool found;
    };
    // At exactly 4 MiB the tail covers the whole file and its first line counts. With one byte
    // more the tail starts inside that line, and the only record is lost.
    for (const Case& c : {Case{k_tail, true}, Case{k_tail + 1, false}}) {
        quenfold::testing::TempDir home;
        home.write_file("sessions/a.jsonl", file_of_size(codex_line(7), c.size));
        EXPECT_EQ(read_session_rate_limits(home.path()).has_value(), c.found) << c.size;
    }
    // One line longer than the tail: nothing from the file.
    quenfold::testing::TempDir home;
    std::string line = codex_line(8);
    // The last two characters are the outer closing brace and the newline, so the padding becomes
    // a member of the outer object. The line stays valid JSON and only its length rules it out;
    // the "early" record before it lies outside the tail as well.
    line.insert(line.size() - 2, ",\"pad\":\"" + std::string(k_tail, 'y') + "\"");
    home.write_file("sessions/a.jsonl", codex_line(9, "early") + line);
    EXPECT_FALSE(read_session_rate_limits(home.path()).has_value());
}

TEST(SessionLimits, CacheServesFor300SecondsPerHome) {
    quenfold::testing::TempDir home;
    quenfold::testing::TempDir other;
    quenfold::testing::FakeClock clock;
    SessionRateLimitCache cache;

    auto first = cache.read(home.path(), clock);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().display(),
              "No cached Codex rate limits were found in the local session history.");

    // A nothing-found result is cached too; a trailing "/" names the same home.
    home.write_file("sessions/a.jsonl", codex_line(12));
    // The file now exists, but at 299 seconds the remembered failure is still returned.
    clock.advance(std::chrono::seconds(299));
    EXPECT_FALSE(cache.read(home.path() / "", clock).has_value());

    // At 300 seconds the result is already too old, so the next read scans again and finds the
    // file.
    clock.advance(std::chrono::seconds(1));
    auto rescanned = cache.read(home.path(), clock);
    ASSERT_TRUE(rescanned.has_value());
    EXPECT_EQ(used_of(*rescanned, "codex"), 12);

    // Another home scans at once.
    EXPECT_FALSE(cache.read(other.path(), clock).has_value());
    // With no home given, the outcome is the same error kind as for a home without records.
    EXPECT_EQ(cache.read(std::nullopt, clock).error().kind,
              CodexClientErrorKind::NoCachedRateLimits);
}
