#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <quenfold/common/clock.hpp>
#include <quenfold/common/env.hpp>
#include <quenfold/common/result.hpp>

namespace quenfold::engine {

// Params of "notifications.send", fields in their declared (array-form) order.
struct SendNotificationParams {
    std::string webhook_url;
    bool signature_verification_enabled = false;
    std::string signing_secret;
    std::string text;
};

enum class NotificationErrorKind {
    EmptyWebhookUrl,
    InvalidWebhookUrl,
    EmptySigningSecret,
    RequestBuildFailed,
    TransportFailed,
    ServiceRejected,
};

struct NotificationError {
    NotificationErrorKind kind;
    std::string detail; // for the last three kinds

    friend bool operator==(const NotificationError&, const NotificationError&) = default;
};

// The text that reaches the page, e.g. "Webhook URL is empty.".
std::string display_notification_error(const NotificationError& error);

// What a send needs from its surroundings; tests point these at a loopback server.
struct NotifierOptions {
    std::optional<std::filesystem::path> ca_file; // nullopt: system trust store
    std::chrono::milliseconds timeout{30000};     // whole request
    const common::Clock* clock = nullptr;         // nullptr: the system clock
    std::optional<common::Environment> env;       // proxies; nullopt: this process's
};

// Current Unix time in whole seconds; 0 before 1970.
std::uint64_t unix_time_seconds(const common::Clock& clock);

// Base64 of HMAC-SHA256 over the empty message, keyed by "<timestamp>\n<secret>".
std::string sign_webhook_request(std::string_view timestamp, std::string_view secret);

// Judges the body of a 2xx reply: success unless it is a JSON object whose "code" (or, when
// absent, "StatusCode") is a non-zero 64-bit integer.
[[nodiscard]] common::Result<void, NotificationError>
check_notification_reply(std::string_view body);

// Words of a non-2xx body joined by single spaces, cut to 240 characters; "empty response"
// when there are none.
std::string summarize_response_body(std::string_view body);

// Posts one text message to a Feishu group bot, signed when asked. Blocks for at most the
// timeout; call it off the GTK main thread.
[[nodiscard]] common::Result<void, NotificationError>
send_bot_notification(const SendNotificationParams& params, const NotifierOptions& options = {});

} // namespace quenfold::engine
