/*
 * Checks the diagnostic log from its text rules up to the files it leaves on disk. The first tests
 * feed tables of inputs to the free functions that redact text, clean tokens, map levels and
 * format one line; the later ones mostly build a DiagnosticLogger through LoggerFixture and
 * inspect a temporary directory. The fixture pins the wall clock to k_when, so log lines can be
 * compared byte for byte, and collects what the error sink receives, so a failed write shows up as
 * text. Each fixture has its own directory, so no files pass from test to test.
 */
#include "diagnostic_log.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <quenfold/testing/temp_dir.hpp>

namespace quenfold::desktop {
namespace {

using nlohmann::json;
using quenfold::testing::read_file;
using quenfold::testing::TempDir;
using quenfold::testing::write_file;

// 2026-01-05T09:30:12.045Z
const auto k_when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767605412045));

// Two rules meet in this table: the value after a credential word is masked, and each run of
// whitespace, Unicode spaces included, becomes one space with none left at either end. The
// expected strings are the text after both have been applied.
TEST(RedactDiagnosticText, MasksCredentialsAndNormalisesText) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // A value ends at whitespace, `&`, `;` or a quote, so in `GET /x?token=abc&x=1` only `abc`
    // goes and `&x=1` stays. An empty value still gets the marker: `token=` becomes
    // `token=[REDACTED]`. In the first case `Bearer` is masked as the value of Authorization and
    // `abc` as the value of Bearer, hence two markers. A webhook address is replaced as a whole,
    // with its `?x=1`, but stops at `&`.
    const std::vector<Case> cases = {
        {"Authorization: Bearer abc", "Authorization: [REDACTED] [REDACTED]"},
        {"X-Token: abc", "X-Token: [REDACTED]"},
        {"TOKEN=abc;rest", "TOKEN=[REDACTED];rest"},
        {"token=&a", "token=[REDACTED]&a"},
        {"token= x", "token= [REDACTED]"},
        {"token=", "token=[REDACTED]"},
        {"access_token=abc", "access_token=[REDACTED]"},
        {"GET /x?token=abc&x=1", "GET /x?token=[REDACTED]&x=1"},
        {"secret:  s3 after", "secret: [REDACTED] after"},
        {"a\"token=q\"b", "a\"token=[REDACTED]\"b"},
        {"Bearer\nabc def", "Bearer [REDACTED] def"},
        {"bearer a bearer b", "bearer [REDACTED] bearer [REDACTED]"},
        {"hook https://open.feishu.cn/open-apis/bot/v2/hook/abc?x=1 tail",
         "hook [REDACTED_WEBHOOK] tail"},
        {"HTTPS://OPEN.LARKSUITE.COM/open-apis/bot/v2/hook/abc&keep", "[REDACTED_WEBHOOK]&keep"},
        {"  line one\n\tline  two\r\n", "line one line two"},
        {"nbsp\u00a0and\u3000ideographic", "nbsp and ideographic"},
        {"\n\t ", ""},
        {"token=abc\u00a0next", "token=[REDACTED] next"},
        {"plain auth words", "plain auth words"},
    };
    for (const auto& c : cases) {
        // The input is streamed so that a failure names its table row; the other table tests do
        // the same.
        EXPECT_EQ(redact_diagnostic_text(c.input), c.expected) << c.input;
    }
}

TEST(RedactDiagnosticText, CutsAtFourThousandCharacters) {
    const std::string exact(4000, 'x');
    // Exactly at the limit nothing is cut and no ellipsis is added.
    EXPECT_EQ(redact_diagnostic_text(exact), exact);
    // Characters, not bytes: 4,001 two-byte characters are cut to 4,000 of them.
    std::string wide;
    for (int i = 0; i < 4001; ++i) {
        wide += "\u00e9";
    }
    const std::string cut = redact_diagnostic_text(wide);
    // Each character here takes two bytes, so 4,000 of them are the first 8,000 bytes. The
    // ellipsis comes on top of the limit: the result has 4,001 characters. Cutting at 4,000 bytes
    // would keep only 2,000 of them.
    EXPECT_EQ(cut, wide.substr(0, 8000) + "\u2026");
    EXPECT_EQ(redact_diagnostic_text(std::string(5000, 'y')), std::string(4000, 'y') + "\u2026");
}

// The second argument is the fallback for an empty token. It does not apply to a token that merely
// loses all its characters: `...` becomes `___`, not `dflt`. Letters and digits count in the
// Unicode sense, a byte that is not valid UTF-8 becomes one underscore, and the result is cut at
// 64 characters.
TEST(SanitizeLogToken, KeepsLettersDigitsAndHyphens) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", "dflt"},
        {"a.b c", "a_b_c"},
        {"\u00e9", "\u00e9"},
        {"snake_case", "snake_case"},
        {"webhook-url", "webhook-url"},
        {"\u2167x\u00b2", "\u2167x\u00b2"}, // Roman numeral (Nl) and superscript two (No)
        {"...", "___"},
        {std::string(70, 'k'), std::string(64, 'k')},
        {"\xff", "_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_log_token(c.input, "dflt"), c.expected) << c.input;
    }
}

// Letter case is ignored but spaces are not trimmed, so ` error` falls through to INFO together
// with unknown names such as `trace` and the empty string.
TEST(MapPageLogLevel, MapsToFourLevels) {
    const std::map<std::string, std::string> cases = {
        {"Warning", "WARN"}, {"warn", "WARN"}, {"WARN", "WARN"},  {"debug", "DEBUG"},
        {"Error", "ERROR"},  {"info", "INFO"}, {"trace", "INFO"}, {" error", "INFO"},
        {"", "INFO"},        {" warn", "INFO"}};
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(map_page_log_level(input), expected) << input;
    }
}

// Pins the layout of a line: timestamp, level, category, message, then the fields. Fields come out
// in key order, not in the order written here, because nlohmann::json keeps object members sorted;
// `b` then `a` in the input gives `a` then `b`.
TEST(FormatLogLine, WritesTokensInOrder) {
    struct Case {
        std::string level;
        std::string category;
        std::string message;
        json fields;
        std::string expected;
    };
    const std::string ts = "2026-01-05T09:30:12.045Z ";
    // An empty level or category falls back to INFO or app, and fields that are not an object are
    // ignored. The level is uppercased by full Unicode rules (`ß` gives `SS`) but not reduced to
    // the four page levels. Keys are cleaned like other tokens, so `a b` and `a.b` both become
    // `a_b`, and the later one in key order wins: a space sorts before a dot, which leaves
    // `second`. A masked key hides its value whatever its type, as with the number 5 under
    // `X-Token`, while `auth` keeps its key and has only the `token=t` inside its text redacted.
    const std::vector<Case> cases = {
        {"warn",
         "usage",
         "Agent data request failed",
         {{"provider_id", "codex"}},
         "level=WARN category=usage message=\"Agent data request failed\" provider_id=\"codex\""},
        {"", "", "m", nullptr, "level=INFO category=app message=\"m\""},
        {"stra\u00dfe", "Ui", "m", json::array({1}), "level=STRASSE category=Ui message=\"m\""},
        {"INFO", "app", "m", json::object(), "level=INFO category=app message=\"m\""},
        {"INFO", "app", "m", "text", "level=INFO category=app message=\"m\""},
        {"INFO",
         "app",
         "m",
         {{"b", 1}, {"a", true}},
         "level=INFO category=app message=\"m\" a=\"true\" b=\"1\""},
        {"INFO",
         "app",
         "m",
         {{"x", {{"x", {1, 2}}}}, {"n", nullptr}, {"f", 1.5}},
         "level=INFO category=app message=\"m\" f=\"1.5\" n=\"null\" x=\"{\\\"x\\\":[1,2]}\""},
        {"INFO",
         "app",
         "m",
         {{"a b", "first"}, {"a.b", "second"}},
         "level=INFO category=app message=\"m\" a_b=\"second\""},
        {"INFO", "app", "m", {{"", "v"}}, "level=INFO category=app message=\"m\" field=\"v\""},
        {"INFO",
         "app",
         "m",
         {{"api_token", "abc"},
          {"webhook-url", "u"},
          {"X-Token", 5},
          {"signing_secret", "s"},
          {"auth", "token=t"},
          {"api_key", "k"}},
         "level=INFO category=app message=\"m\" X-Token=\"[REDACTED]\" api_key=\"k\" "
         "api_token=\"[REDACTED]\" auth=\"token=[REDACTED]\" signing_secret=\"[REDACTED]\" "
         "webhook-url=\"[REDACTED]\""},
        {"INFO", "app", "say \"hi\" \\ now\n\tthere", nullptr,
         "level=INFO category=app message=\"say \\\"hi\\\" \\\\ now there\""},
        {"INFO",
         "app",
         "m",
         {{std::string(70, 'k'), "v"}},
         "level=INFO category=app message=\"m\" " + std::string(64, 'k') + "=\"v\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_log_line(k_when, c.level, c.category, c.message, c.fields),
                  ts + c.expected)
            << c.message;
    }
}

TEST(FormatLogLine, TimestampTruncatesToMilliseconds) {
    // One microsecond short of a full second: rounding would give 00:00:01.000, truncation gives
    // .999. The 25 characters compared below are the 24 of the timestamp and the space after it.
    const auto when = std::chrono::system_clock::time_point(std::chrono::microseconds(999'999));
    EXPECT_EQ(format_log_line(when, "INFO", "app", "m", nullptr).substr(0, 25),
              "1970-01-01T00:00:00.999Z ");
}

// Gives a test its directory, its log paths and the list of reported errors. The logger's error
// sink points back at this object, so the fixture must stay where it is and outlive the logger;
// tests declare it first for that reason.
struct LoggerFixture {
    TempDir dir;
    std::vector<std::string> errors;

    // The default limit is the real one; a test passes a small limit or turns the owner check on
    // when that is its subject. Nothing is created on disk here, which leaves making the
    // directories to the logger or to the test.
    DiagnosticLogger make(std::uint64_t max_bytes = k_log_maximum_file_bytes,
                          bool owner_check = false) {
        DiagnosticLogger::Options options;
        options.maximum_file_bytes = max_bytes;
        options.wall_clock = [] {
            return k_when;
        };
        options.error_sink = [this](std::string_view line) {
            errors.emplace_back(line);
        };
        return DiagnosticLogger(LogLocation{log_path(), owner_check}, std::move(options));
    }
    // Two levels below the temporary directory, so a test can put a file or a link at either level
    // before the first entry.
    std::filesystem::path log_dir() const { return dir.path() / "state" / "quenfold"; }
    std::filesystem::path log_path() const { return log_dir() / "quenfold.log"; }
};

// Uses stat, which follows links, so for a linked directory it reports the mode of the target. The
// mask keeps the setuid, setgid and sticky bits too, so an unexpected one among them fails the
// comparison.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Neither `state` nor `quenfold` exists yet, so the first entry has to create both as well as the
// file. The second entry must append, not replace.
TEST(DiagnosticLogger, CreatesPrivateDirectoryAndFile) {
    LoggerFixture f;
    auto logger = f.make();
    logger.write_entry("INFO", "app", "Quenfold desktop starting",
                       {{"version", "0.1.0"}, {"platform", "linux"}});
    logger.write_entry("warn", "ui", "second");
    EXPECT_EQ(read_file(f.log_path()),
              "2026-01-05T09:30:12.045Z level=INFO category=app message=\"Quenfold desktop "
              "starting\" platform=\"linux\" version=\"0.1.0\"\n"
              "2026-01-05T09:30:12.045Z level=WARN category=ui message=\"second\"\n");
    EXPECT_EQ(mode_of(f.log_dir()), 0700u);
    EXPECT_EQ(mode_of(f.log_path()), 0600u);
    EXPECT_TRUE(f.errors.empty());

    // An existing directory with looser permissions is tightened before each entry.
    ::chmod(f.log_dir().c_str(), 0755);
    logger.write_entry("INFO", "app", "third");
    EXPECT_EQ(mode_of(f.log_dir()), 0700u);
}

// The size that counts is the file's present size plus the new line. Each step prepares the files
// directly and then writes one 60-byte entry, so the sums can be checked by hand.
TEST(DiagnosticLogger, RotatesBeforePassingTheLimitAndKeepsFourBackups) {
    LoggerFixture f;
    auto logger = f.make();
    std::filesystem::create_directories(f.log_dir());
    const std::string line_prefix = "2026-01-05T09:30:12.045Z level=INFO category=app message=\"";
    // Line of exactly 60 bytes with its line feed.
    const std::string message(60 - line_prefix.size() - 2, 'm');
    const std::string line = line_prefix + message + "\"\n";
    ASSERT_EQ(line.size(), 60u);

    // 2,097,092 + 60 = 2,097,152: exactly the limit, no rotation.
    write_file(f.log_path(), std::string(2'097'092, 'a'));
    logger.write_entry("INFO", "app", message);
    EXPECT_FALSE(std::filesystem::exists(f.log_path().string() + ".1"));
    EXPECT_EQ(std::filesystem::file_size(f.log_path()), 2'097'152u);

    // With only the log file present, rotation makes just backup 1.
    logger.write_entry("INFO", "app", message);
    EXPECT_EQ(read_file(f.log_path()), line);
    EXPECT_EQ(std::filesystem::file_size(f.log_path().string() + ".1"), 2'097'152u);
    EXPECT_FALSE(std::filesystem::exists(f.log_path().string() + ".2"));

    // A full set of backups shifts by one; the oldest is dropped.
    for (int n = 1; n <= 4; ++n) {
        write_file(f.log_path().string() + "." + std::to_string(n), "backup" + std::to_string(n));
    }
    // 2,097,100 + 60 = 2,097,160, which is 8 over the limit. The odd size and the numbered
    // contents show where each file ended up: `backup4` is gone and this file has become backup 1.
    write_file(f.log_path(), std::string(2'097'100, 'b'));
    logger.write_entry("INFO", "app", message);
    EXPECT_EQ(read_file(f.log_path()), line);
    EXPECT_EQ(std::filesystem::file_size(f.log_path().string() + ".1"), 2'097'100u);
    EXPECT_EQ(read_file(f.log_path().string() + ".2"), "backup1");
    EXPECT_EQ(read_file(f.log_path().string() + ".3"), "backup2");
    EXPECT_EQ(read_file(f.log_path().string() + ".4"), "backup3");
    EXPECT_FALSE(std::filesystem::exists(f.log_path().string() + ".5"));
    EXPECT_TRUE(f.errors.empty());
}

// The line alone is longer than the 100-byte limit, so rotating an empty file would make no room
// and only push out a backup. The file is allowed to pass the limit instead.
TEST(DiagnosticLogger, LongLineIntoEmptyFileIsWrittenWithoutRotation) {
    LoggerFixture f;
    auto logger = f.make(100);
    std::filesystem::create_directories(f.log_dir());
    write_file(f.log_path(), "");
    logger.write_entry("INFO", "app", std::string(200, 'x'));
    EXPECT_FALSE(std::filesystem::exists(f.log_path().string() + ".1"));
    EXPECT_GT(std::filesystem::file_size(f.log_path()), 200u);
}

// write_entry does not throw when the disk refuses; it hands one line to the error sink and
// returns, so the entry is lost but the caller goes on. Error 20 is ENOTDIR on Linux.
TEST(DiagnosticLogger, ReportsFailuresAndGoesOn) {
    LoggerFixture f;
    // The state directory is a file: the log directory cannot be created.
    write_file(f.dir.path() / "state", "not a directory");
    auto logger = f.make();
    logger.write_entry("INFO", "app", "lost");
    ASSERT_EQ(f.errors.size(), 1u);
    EXPECT_EQ(f.errors[0], "Quenfold diagnostic logging failed: Not a directory (os error 20)");
}

TEST(DiagnosticLogger, NeverFollowsASymlinkedLogFile) {
    LoggerFixture f;
    std::filesystem::create_directories(f.log_dir());
    const auto target = f.dir.path() / "victim";
    write_file(target, "keep");
    // The link stands where the log file belongs and points at an existing file the user could
    // write. Opening must fail with ELOOP (40 on Linux), and the target must keep its contents.
    std::filesystem::create_symlink(target, f.log_path());
    auto logger = f.make();
    logger.write_entry("INFO", "app", "m");
    EXPECT_EQ(read_file(target), "keep");
    ASSERT_EQ(f.errors.size(), 1u);
    EXPECT_EQ(
        f.errors[0],
        "Quenfold diagnostic logging failed: Too many levels of symbolic links (os error 40)");
}

// Here the link is the directory, not the file. It is accepted when the owner check is off, but
// the tightening to 0700 seen for a real directory must not reach through it, so the target stays
// at 0755.
TEST(DiagnosticLogger, ALinkedLogDirectoryIsUsedButWhatItNamesKeepsItsMode) {
    LoggerFixture f;
    std::filesystem::create_directories(f.dir.path() / "state");
    const auto synced = f.dir.path() / "synced";
    std::filesystem::create_directories(synced);
    ::chmod(synced.c_str(), 0755);
    std::filesystem::create_directory_symlink(synced, f.log_dir());
    auto logger = f.make();
    logger.write_entry("INFO", "app", "m");
    EXPECT_EQ(mode_of(synced), 0755u);
    EXPECT_TRUE(std::filesystem::is_symlink(f.log_dir()));
    EXPECT_EQ(read_file(synced / "quenfold.log"),
              "2026-01-05T09:30:12.045Z level=INFO category=app message=\"m\"\n");
    EXPECT_TRUE(f.errors.empty());
}

// With the owner check on, a link in place of the directory is refused even though its target was
// made by this same user, so the verdict does not rest on the target's owner.
TEST(DiagnosticLogger, TemporaryFallbackRefusesADirectoryItDoesNotOwn) {
    LoggerFixture f;
    std::filesystem::create_directories(f.dir.path() / "state");
    const auto elsewhere = f.dir.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, f.log_dir());
    auto logger = f.make(k_log_maximum_file_bytes, true);
    logger.write_entry("INFO", "app", "m");
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "quenfold.log"));
    ASSERT_EQ(f.errors.size(), 1u);
    EXPECT_EQ(f.errors[0], "Quenfold diagnostic logging failed: the log directory " +
                               f.log_dir().string() + " is not owned by the current user");

    // A directory of our own is used.
    std::filesystem::remove(f.log_dir());
    logger.write_entry("INFO", "app", "m");
    EXPECT_TRUE(std::filesystem::exists(f.log_path()));
}

// An exception from inside the entry, here from the clock, differs from a disk error: it does not
// reach the caller or the error sink, and it disables the logger for good. The second entry has a
// working clock and still leaves no file.
TEST(DiagnosticLogger, APoisonedLoggerDropsEveryEntrySilently) {
    LoggerFixture f;
    bool fail = true;
    DiagnosticLogger::Options options;
    options.wall_clock = [&] {
        if (fail) {
            throw std::runtime_error("clock broke");
        }
        return k_when;
    };
    options.error_sink = [&](std::string_view line) {
        f.errors.emplace_back(line);
    };
    DiagnosticLogger logger(LogLocation{f.log_path(), false}, std::move(options));
    logger.write_entry("INFO", "app", "first");
    fail = false;
    logger.write_entry("INFO", "app", "second");
    EXPECT_FALSE(std::filesystem::exists(f.log_path()));
    EXPECT_TRUE(f.errors.empty());
}

// An empty variable counts as unset, so an empty XDG_STATE_HOME falls to HOME and an empty HOME to
// TMPDIR, with /tmp last. Only the temporary locations ask for the owner check, since other users
// can create directories there.
TEST(ResolveLogLocation, FollowsStateHomeThenHomeThenTemp) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string expected;
        bool owner_check;
    };
    const std::vector<Case> cases = {
        {{{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}}, "/s/quenfold/quenfold.log", false},
        {{{"XDG_STATE_HOME", ""}, {"HOME", "/h"}}, "/h/.local/state/quenfold/quenfold.log", false},
        {{{"HOME", ""}, {"TMPDIR", "/t"}}, "/t/quenfold/quenfold.log", true},
        {{}, "/tmp/quenfold/quenfold.log", true},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so a variable from one case cannot reach the next.
        common::Environment env;
        for (const auto& [name, value] : c.env) {
            env.set(name, value);
        }
        const auto location = resolve_log_location(env);
        EXPECT_EQ(location.path.string(), c.expected);
        EXPECT_EQ(location.owner_check, c.owner_check);
    }
}

// The comparison is on the dumped text, so the member order is part of what is tested. No entry is
// written, and /x need not exist.
TEST(DiagnosticLogger, InfoNamesPathAndLimits) {
    DiagnosticLogger logger(LogLocation{"/x/quenfold/quenfold.log", false});
    EXPECT_EQ(
        logger.info().dump(),
        R"({"path":"/x/quenfold/quenfold.log","maximumFileBytes":2097152,"retainedBackups":4})");
    // Bytes that are not UTF-8 become one U+FFFD per broken sequence, as a lossy conversion does.
    DiagnosticLogger odd(LogLocation{"/x/\xE2\x82/\xFF\xFEq.log", false});
    EXPECT_EQ(odd.info()["path"], "/x/\uFFFD/\uFFFD\uFFFDq.log");
}

} // namespace
} // namespace quenfold::desktop
