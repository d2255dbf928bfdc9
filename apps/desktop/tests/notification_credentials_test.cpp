/*
 * Checks how the notification credentials are read and saved, first by calling the two functions
 * on a temporary directory and then through the command table. The rules pinned here are that an
 * absent file reads as empty credentials, that error texts do not repeat the URL or the secret,
 * that the directory is created with mode 0700 and the file with 0600, and that a failed save
 * leaves the earlier file as it was. One test changes signal handling and a resource limit of the
 * whole process, so the order of its steps matters.
 */
#include "notification_credentials.hpp"

#include "command_table.hpp"
#include "commands.hpp"
#include "test_host.hpp"

#include <quenfold/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace qd = quenfold::desktop;
using quenfold::testing::read_file;
using quenfold::testing::TempDir;
using quenfold::testing::write_file;

namespace {

// The mask strips the file type bits, so the result can be compared directly with values such as
// 0600. If stat fails, the zeroed struct yields 0, which matches none of them.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Hidden entries count as well, while "." and ".." do not, so a temporary file left next to the
// credentials would make this 2.
std::size_t entries_in(const std::filesystem::path& dir) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) {
        ++count;
    }
    return count;
}

} // namespace

TEST(NotificationCredentials, ReadsTheFileOrNothing) {
    // Without an expected value the read must fail, and the error text then only has to begin with
    // the given string.
    struct Case {
        const char* name;
        std::optional<std::string> content; // none: no file
        std::optional<qd::NotificationCredentials> expected;
        std::string error;
    };
    // A member of the wrong type counts as empty and spoils nothing else: 42 as the URL still lets
    // the secret through. Blanks around a secret are kept. Only a document that is not an object,
    // or not JSON, is an error.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, qd::NotificationCredentials{}, ""},
        {"both", R"({"webhookUrl":"https://h/hook/1","signingSecret":" s "})",
         qd::NotificationCredentials{"https://h/hook/1", " s "}, ""},
        {"number member", R"({"webhookUrl":42,"signingSecret":"s"})",
         qd::NotificationCredentials{"", "s"}, ""},
        {"missing members", "{}", qd::NotificationCredentials{}, ""},
        {"array", R"(["https://h/hook/1"])", std::nullopt,
         "Could not read the notification credentials: the file does not hold a JSON object"},
        {"not json", "webhookUrl=https://h/hook/secret-part", std::nullopt,
         "Could not read the notification credentials: the file is not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.content) {
            write_file(dir.path() / "notification-credentials.json", *c.content);
        }
        auto read = qd::read_notification_credentials(dir.path());
        if (c.expected) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, *c.expected);
        } else {
            ASSERT_FALSE(read);
            // rfind with position 0 can match only at the start, so this tests for a prefix.
            EXPECT_EQ(read.error().rfind(c.error, 0), 0u) << read.error();
            EXPECT_EQ(read.error().find("secret-part"), std::string::npos) << read.error();
        }
    }
}

// A damaged file is refused with where the reader stopped, never with what it read there: the
// JSON reader's own text quotes the token it was reading, the webhook URL or the secret.
TEST(NotificationCredentials, DamagedFileRejectsWithThePositionOnly) {
    const std::string not_json = "Could not read the notification credentials: the file is not "
                                 "valid JSON (parse error at ";
    struct Case {
        const char* name;
        std::string content;
        std::string position;
    };
    // Columns count from 1. The unterminated URL has 39 characters, so the reader stops at column
    // 40, just past the end. In the third line of the next case 28 characters precede the control
    // character, hence 29. A raw line break is reported on the line it ends, here column 39. For
    // the nesting case 44 characters precede the brackets, and the object is level 1, so the 512th
    // bracket opens level 513 at column 44 + 512 = 556.
    const std::vector<Case> cases = {
        {"unterminated URL", R"({"webhookUrl": "https://h/hook/SECRET-1)", "line 1, column 40"},
        {"control character in the secret",
         "{\n  \"webhookUrl\": \"\",\n  \"signingSecret\": \"SECRET-2\x01\"\n}",
         "line 3, column 29"},
        {"line break in the URL", "{\"webhookUrl\":\"https://h/hook/SECRET-3\n\"}",
         "line 1, column 39"},
        {"invalid escape", R"({"signingSecret":"SECRET-4\q"})", "line 1, column 28"},
        {"invalid UTF-8", "{\"signingSecret\":\"SECRET-5\xff\"}", "line 1, column 27"},
        {"number out of range", R"({"webhookUrl":"https://h/hook/SECRET-6","n":1e999})",
         "line 1, column 49"},
        {"nesting too deep",
         R"({"webhookUrl":"https://h/hook/SECRET-7","n":)" + std::string(600, '[') +
             std::string(600, ']') + "}",
         "line 1, column 556: nesting is deeper than 512 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.path() / "notification-credentials.json", c.content);
        auto read = qd::read_notification_credentials(dir.path());
        ASSERT_FALSE(read);
        // The whole text is compared, so nothing can follow the position. The two searches below
        // name the leaked part if that ever changes.
        EXPECT_EQ(read.error(), not_json + c.position + ")");
        EXPECT_EQ(read.error().find("SECRET"), std::string::npos);
        EXPECT_EQ(read.error().find("hook"), std::string::npos);
    }
}

TEST(NotificationCredentials, UnreadableFileRejectsWithTheCause) {
    TempDir dir;
    // A directory under the file's name exists but cannot be read as a file, and this holds for
    // root too, unlike a file without read permission.
    std::filesystem::create_directory(dir.path() / "notification-credentials.json");
    auto read = qd::read_notification_credentials(dir.path());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().rfind("Could not read the notification credentials: ", 0), 0u);
    // The prefix is 45 characters long, so a larger size than 46 requires a cause after it.
    EXPECT_GT(read.error().size(), 46u);
}

TEST(NotificationCredentials, SaveCreatesAPrivateDirectoryAndFile) {
    TempDir root;
    // Two levels are missing, so the save has to create the parent as well.
    const auto dir = root.path() / "share" / "com.brevane.quenfold";
    ASSERT_TRUE(qd::save_notification_credentials(dir, {"https://h/hook/1", ""}));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "notification-credentials.json"), 0600u);
    // The file holds its keys in sorted order with an indent of two and no final line break; the
    // command's reply puts the URL first instead.
    EXPECT_EQ(read_file(dir / "notification-credentials.json"),
              "{\n  \"signingSecret\": \"\",\n  \"webhookUrl\": \"https://h/hook/1\"\n}");

    // A replaced file is private again even when its mode was loosened meanwhile.
    ::chmod((dir / "notification-credentials.json").c_str(), 0644);
    ASSERT_TRUE(qd::save_notification_credentials(dir, {"", "new secret"}));
    EXPECT_EQ(mode_of(dir / "notification-credentials.json"), 0600u);
    auto read = qd::read_notification_credentials(dir);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (qd::NotificationCredentials{"", "new secret"}));
    EXPECT_EQ(entries_in(dir), 1u) << "no temporary file is left behind";
}

TEST(NotificationCredentials, FailedSaveKeepsTheOldFile) {
    TempDir dir;
    ASSERT_TRUE(qd::save_notification_credentials(dir.path(), {"https://h/hook/old", "old"}));
    const auto before = read_file(dir.path() / "notification-credentials.json");

    // A write that cannot finish: the file-size limit stops it halfway, even for root.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // Only the soft limit is lowered, so the old value can be restored without privileges. The
    // 4096-character URL cannot fit in 256 bytes. With SIGXFSZ ignored the write returns an error;
    // by default the signal would end the test program.
    small.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked only after the limit is back: a failing assertion here would
    // return early and leave the limit on every later write of the process.
    auto saved = qd::save_notification_credentials(
        dir.path(), {"https://h/hook/" + std::string(4096, 'x'), "new-secret-value"});
    ::setrlimit(RLIMIT_FSIZE, &old_limit);

    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().rfind("Could not save the notification credentials: ", 0), 0u)
        << saved.error();
    EXPECT_EQ(saved.error().find("new-secret-value"), std::string::npos);
    EXPECT_EQ(saved.error().find("hook"), std::string::npos);
    EXPECT_EQ(read_file(dir.path() / "notification-credentials.json"), before);
    EXPECT_EQ(entries_in(dir.path()), 1u) << "the temporary file is removed";
}

TEST(NotificationCredentials, SaveFailsWhenTheDirectoryCannotBeMade) {
    TempDir dir;
    // A regular file stands where a parent directory is needed, so creating "sub" below it fails
    // for any user.
    write_file(dir.path() / "file", "");
    auto saved = qd::save_notification_credentials(dir.path() / "file" / "sub", {"u", "s"});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().rfind("Could not save the notification credentials: ", 0), 0u)
        << saved.error();
}

namespace {

// Joins the real command table to a host whose data directory does not exist yet, so a test can
// see whether a command creates it.
struct Commands {
    Commands() {
        auto built = qd::build_command_table(qd::program_command_registrations());
        EXPECT_TRUE(built) << built.error();
        table = std::move(*built);
        host.data_dir = dir.path() / "data";
    }
    // Fatal assertions cannot be used in a function that returns a value, so a missing reply is
    // recorded as a failure and a default one is returned.
    qd::test::ReplyProbe::Reply call(const std::string& command,
                                     nlohmann::json args = nlohmann::json::object()) {
        qd::test::ReplyProbe probe;
        EXPECT_TRUE(
            table.dispatch(host, qd::CommandCall{command, std::move(args)}, probe.replier()));
        auto reply = probe.wait();
        EXPECT_TRUE(reply) << command;
        return reply.value_or(qd::test::ReplyProbe::Reply{});
    }

    // Declared first and therefore destroyed last, so the directory outlives the host and the
    // table.
    TempDir dir;
    qd::test::TestHost host;
    qd::CommandTable table;
};

} // namespace

TEST(NotificationCredentialsCommands, SaveThenReadThroughTheTable) {
    Commands c;
    auto empty = c.call("read_notification_credentials");
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.value.dump(), R"({"webhookUrl":"","signingSecret":""})");

    auto saved = c.call("save_notification_credentials",
                        {{"webhookUrl", "https://h/hook/1"}, {"signingSecret", " s "}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    // A successful save answers null, so the stored values are not echoed back.
    EXPECT_TRUE(saved.value.is_null());
    EXPECT_EQ(mode_of(c.dir.path() / "data"), 0700u);
    EXPECT_EQ(mode_of(c.dir.path() / "data" / "notification-credentials.json"), 0600u);

    auto read = c.call("read_notification_credentials");
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.value.dump(), R"({"webhookUrl":"https://h/hook/1","signingSecret":" s "})");
}

TEST(NotificationCredentialsCommands, Rejections) {
    Commands c;
    auto missing = c.call("save_notification_credentials", {{"webhookUrl", "https://h/hook/1"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "invalid args `signingSecret` for command "
                             "`save_notification_credentials`: command "
                             "save_notification_credentials missing required key signingSecret");
    // The absent directory shows that the missing key was noticed before anything was written.
    EXPECT_FALSE(std::filesystem::exists(c.dir.path() / "data"));

    std::filesystem::create_directories(c.dir.path() / "data");
    // Planted directly, since the save command writes only objects. The read error reaches the
    // caller unchanged.
    write_file(c.dir.path() / "data" / "notification-credentials.json", "[1]");
    auto array = c.call("read_notification_credentials");
    EXPECT_FALSE(array.ok);
    EXPECT_EQ(array.value, "Could not read the notification credentials: the file does not "
                           "hold a JSON object");

    // With the pool closed the read task is cancelled. Only the two ends of the message are
    // checked, leaving the task's identifier between them open. The pool stays closed, so this
    // comes last.
    c.host.pool_open = false;
    auto cancelled = c.call("read_notification_credentials");
    EXPECT_FALSE(cancelled.ok);
    const std::string text = cancelled.value.get<std::string>();
    EXPECT_TRUE(text.starts_with("Notification credentials task failed: task ")) << text;
    EXPECT_TRUE(text.ends_with(" was cancelled")) << text;
}
