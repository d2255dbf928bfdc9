/*
 * Checks webhook notifications from the signature and reply parsing up to real posts against a
 * local HTTPS server. The early tests call the pure helpers and the input checks directly, and the
 * later ones send through BotServer, which records what arrived and plays back a chosen status and
 * body. A fake clock fixes the timestamp, so a signed request can be compared as exact text.
 */
#include "quenfold/engine/notifications.hpp"

#include <quenfold/testing/fake_clock.hpp>
#include <quenfold/testing/https_server.hpp>

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace qe = quenfold::engine;
using qe::NotificationErrorKind;

TEST(Notifications, SignatureKnownAnswers) {
    EXPECT_EQ(qe::sign_webhook_request("1800000000", "secret"),
              "/VBDxHJOpK+a+hkmyhkLC4XOQcuL/rXi79XziO3XmM4=");
    // The trailing space is part of the key.
    EXPECT_EQ(qe::sign_webhook_request("1700000000", "secret "),
              "ok156GKJ9GZ3/71ycwD74bsW5fayvGZQRRNTzM1S/Qw=");
    // Keys longer than a block are hashed first.
    EXPECT_EQ(qe::sign_webhook_request("1800000000", std::string(100, 'k')),
              "0Ndiv0Q8yX14PsV5s/jOikDv0JiJGKGlaF1Lttkef+4=");
}

// An integer code decides first, and StatusCode counts when code is absent:
// {"code":0,"StatusCode":3} is a success. A code that is a string, a fraction or beyond the signed
// 64-bit range is not taken as a failure.
TEST(Notifications, ReplyBodiesOfSuccessfulStatuses) {
    struct Case {
        const char* body;
        const char* rejected; // nullptr: success
    };
    // For the reason, the first field holding a string wins, even an empty one: "msg":"" gives
    // "service code 7" and does not move on to message, while "msg":1 is no string and does.
    const Case cases[] = {
        {"", nullptr},
        {"  \n ", nullptr},
        {"not json", nullptr},
        {"[1,2]", nullptr},
        {R"({"code":0,"msg":"success"})", nullptr},
        {R"({"code":"7","msg":"x"})", nullptr},
        {R"({"code":5.0,"msg":"x"})", nullptr},
        {R"({"code":9223372036854775808,"msg":"x"})", nullptr},
        {R"({"code":1e400,"msg":"x"})", nullptr}, // out of double range: not JSON
        {R"({"code":0,"StatusCode":3})", nullptr},
        {R"({"msg":"no code"})", nullptr},
        {R"({"code":7,"msg":"","message":"later"})", "service code 7"},
        {R"({"code":7,"msg":1,"message":"from message"})", "from message"},
        {R"({"code":-3,"StatusMessage":null})", "service code -3"},
        {R"({"StatusCode":3})", "service code 3"},
        {R"({"StatusCode":19001,"StatusMessage":"param invalid"})", "param invalid"},
        {R"( {"code":19021,"msg":"sign match fail or timestamp is not within one hour"} )",
         "sign match fail or timestamp is not within one hour"},
    };
    for (const auto& c : cases) {
        auto result = qe::check_notification_reply(c.body);
        if (c.rejected == nullptr) {
            EXPECT_TRUE(result) << c.body;
        } else {
            ASSERT_FALSE(result) << c.body;
            EXPECT_EQ(result.error(),
                      (qe::NotificationError{NotificationErrorKind::ServiceRejected, c.rejected}));
        }
    }
}

TEST(Notifications, SummaryJoinsWordsAndCutsAt240Characters) {
    EXPECT_EQ(qe::summarize_response_body(""), "empty response");
    // The ideographic space counts as whitespace too, so this body has no words.
    EXPECT_EQ(qe::summarize_response_body(" \t\n\u3000"), "empty response");
    EXPECT_EQ(qe::summarize_response_body("bad\n   gateway "), "bad gateway");
    EXPECT_EQ(qe::summarize_response_body(std::string(1000, 'x')), std::string(240, 'x'));
    // Characters, not bytes: 300 two-byte letters keep 240 letters.
    std::string wide;
    for (int i = 0; i < 300; ++i) {
        wide += "\xC3\xA9";
    }
    // 240 letters of two bytes each make 480 bytes, so no letter is cut in half.
    EXPECT_EQ(qe::summarize_response_body(wide), wide.substr(0, 480));
}

// The first two cases also have signing on with an empty secret, yet they report the URL: it is
// checked before the secret. With signing off, as in the middle cases, the secret is not the
// complaint at all.
TEST(Notifications, InputChecksComeFirstAndInOrder) {
    struct Case {
        qe::SendNotificationParams params;
        const char* display;
    };
    const Case cases[] = {
        {{" \t ", true, "", "hi"}, "Webhook URL is empty."},
        {{"http://127.0.0.1/hook", true, "", "hi"}, "Webhook URL must be a valid HTTPS URL."},
        {{"not a url", false, "", "hi"}, "Webhook URL must be a valid HTTPS URL."},
        {{"https://", false, "", "hi"}, "Webhook URL must be a valid HTTPS URL."},
        {{"ftp://127.0.0.1/hook", false, "", "hi"}, "Webhook URL must be a valid HTTPS URL."},
        {{"https://127.0.0.1:9/hook", true, " \u3000 ", "hi"}, "Signing secret is empty."},
    };
    for (const auto& c : cases) {
        // A secret made of whitespace counts as empty, although a space beside other characters is
        // kept as part of the key.
        auto result = qe::send_bot_notification(c.params);
        ASSERT_FALSE(result) << c.params.webhook_url;
        EXPECT_EQ(qe::display_notification_error(result.error()), c.display);
    }
}

namespace {

struct BotServer {
    std::mutex mutex;
    std::string last_body;
    std::string last_content_type;
    std::string last_target;
    int status = 200;
    std::string reply;
    // Atomic because the handler polls it on a server thread before it takes the mutex. Waiting
    // outside the lock keeps a held reply from blocking a test that needs the other members.
    std::atomic<bool> slow{false};
    // Last, so it stops and waits for its handlers before the members they use go.
    quenfold::testing::HttpsServer https;

    BotServer() {
        https.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            // A slow bot holds the reply until the test ends (bounded to 3 s).
            for (int i = 0; i < 300 && slow; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::lock_guard lock(mutex);
            last_body = req.body;
            last_content_type = req.get_header_value("Content-Type");
            last_target = req.target;
            res.status = status;
            res.set_content(reply, "application/json");
        });
    }

    // The server's own CA file lets its certificate pass verification. The clock is kept as a
    // pointer, so it must outlive the returned options.
    qe::NotifierOptions options(const quenfold::common::Clock& clock) {
        qe::NotifierOptions o;
        o.ca_file = https.ca_file();
        o.timeout = std::chrono::seconds(5);
        o.clock = &clock;
        o.env = quenfold::common::Environment();
        return o;
    }
};

} // namespace

TEST(Notifications, PostsTheMessageAndJudgesTheReply) {
    BotServer bot;
    quenfold::testing::FakeClock clock;
    // The same timestamp and secret as in the first known answer, so the body must carry that same
    // signature.
    clock.set_unix_seconds(1800000000);
    // The blanks around the URL must be trimmed before it is parsed; the recorded target shows
    // neither of them.
    const std::string url = "  " + bot.https.base_url() + "/open-apis/bot/v2/hook/abc?x=1 ";

    auto sent =
        qe::send_bot_notification({url, true, "secret", "Task \"done\"\n"}, bot.options(clock));
    ASSERT_TRUE(sent) << qe::display_notification_error(sent.error());
    EXPECT_EQ(bot.last_target, "/open-apis/bot/v2/hook/abc?x=1");
    EXPECT_EQ(bot.last_content_type, "application/json");
    EXPECT_EQ(bot.last_body,
              R"({"content":{"text":"Task \"done\"\n"},"msg_type":"text",)"
              R"("sign":"/VBDxHJOpK+a+hkmyhkLC4XOQcuL/rXi79XziO3XmM4=","timestamp":"1800000000"})");

    // Without signing, the body has no sign or timestamp key. An empty text is sent as it is, not
    // refused.
    ASSERT_TRUE(qe::send_bot_notification({url, false, "", ""}, bot.options(clock)));
    EXPECT_EQ(bot.last_body, R"({"content":{"text":""},"msg_type":"text"})");

    // The scheme is matched without regard to case, as the URL parser lower-cases it.
    const std::string upper = "HTTPS" + bot.https.base_url().substr(5) + "/hook/up";
    auto sent_upper = qe::send_bot_notification({upper, false, "", "up"}, bot.options(clock));
    ASSERT_TRUE(sent_upper) << qe::display_notification_error(sent_upper.error());
    EXPECT_EQ(bot.last_target, "/hook/up");

    struct Case {
        int status;
        std::string reply;
        std::string display; // empty: success
    };
    // A success status has its body judged, so 200 with code 7 fails and an empty 204 passes.
    // Other statuses are rejected whatever the body, with its summary as the reason: words joined
    // by single spaces, cut at 240 characters, or "empty response".
    const Case cases[] = {
        {200, R"({"code":0,"msg":"success"})", ""},
        {204, "", ""},
        {200, R"({"code":7,"msg":""})",
         "Notification service rejected the request: service code 7"},
        {200, R"({"StatusCode":3})", "Notification service rejected the request: service code 3"},
        {404, "", "Notification service rejected the request: empty response"},
        {500, "internal\n   error", "Notification service rejected the request: internal error"},
        {502, std::string(1000, 'e'),
         "Notification service rejected the request: " + std::string(240, 'e')},
    };
    for (const auto& c : cases) {
        {
            // The handler reads both values under this mutex on a server thread. The lock is
            // released before sending, or the handler could not answer.
            std::lock_guard lock(bot.mutex);
            bot.status = c.status;
            bot.reply = c.reply;
        }
        auto result = qe::send_bot_notification({url, false, "", "hi"}, bot.options(clock));
        if (c.display.empty()) {
            EXPECT_TRUE(result) << c.status;
        } else {
            ASSERT_FALSE(result) << c.status;
            EXPECT_EQ(qe::display_notification_error(result.error()), c.display);
        }
    }
}

// A transport error must not carry parts of the webhook URL or the signing secret, since its text
// may be shown or logged.
TEST(Notifications, TransportFailuresKeepTheWebhookSecret) {
    BotServer bot;
    bot.slow = true;
    quenfold::testing::FakeClock clock;
    auto options = bot.options(clock);
    // Far shorter than the three seconds the bot may hold its reply, so the client gives up first.
    options.timeout = std::chrono::milliseconds(300);

    const std::string secret_path = "/slow/hook-token-123";
    auto slow = qe::send_bot_notification(
        {bot.https.base_url() + secret_path + "?key=q-secret", true, "sign-secret", "hi"}, options);
    // Released before the assertion, which may leave the test early; otherwise the server's
    // shutdown would wait for the handler's full delay.
    bot.slow = false;
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, NotificationErrorKind::TransportFailed);
    auto text = qe::display_notification_error(slow.error());
    EXPECT_EQ(text.rfind("Notification transport failed: ", 0), 0u) << text;
    // One token from the path, one from the query and the signing secret.
    for (const char* secret : {"hook-token-123", "q-secret", "sign-secret"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }

    // A server whose certificate we do not trust is a transport failure too.
    auto untrusted = bot.options(clock);
    // With no CA file given and SSL_CERT_FILE naming a missing path, nothing vouches for the test
    // server's certificate, so the handshake fails.
    untrusted.ca_file.reset();
    untrusted.env = quenfold::common::Environment();
    untrusted.env->set("SSL_CERT_FILE", "/nonexistent/ca.pem");
    auto refused = qe::send_bot_notification(
        {bot.https.base_url() + "/hook/abc?key=q-secret", false, "", "hi"}, untrusted);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, NotificationErrorKind::TransportFailed);
    EXPECT_EQ(qe::display_notification_error(refused.error()).find("q-secret"), std::string::npos);
}
