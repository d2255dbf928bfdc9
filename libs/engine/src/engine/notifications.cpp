/*
 * Builds a text message for a webhook, signs it if asked, posts it and turns the outcome into
 * success or a NotificationError. send_bot_notification checks the URL and the secret before any
 * network use, then splits on what comes back: a failed send has credentials scrubbed from its
 * text, a reply outside 2xx is condensed by summarize_response_body, and a 2xx body is judged by
 * check_notification_reply. display_notification_error later turns the kind and detail into the
 * sentence shown to the user. Nothing is kept between calls.
 */
#include "quenfold/engine/notifications.hpp"

#include <quenfold/common/crypto.hpp>
#include <quenfold/common/http.hpp>
#include <quenfold/common/json.hpp>
#include <quenfold/common/url.hpp>
#include <quenfold/common/utf8.hpp>

#include <limits>

#include "unicode.hpp"

namespace quenfold::engine {

using common::Json;
using common::unexpected;

namespace {

constexpr std::size_t k_summary_chars = 240;

NotificationError error(NotificationErrorKind kind, std::string detail = {}) {
    return {kind, std::move(detail)};
}

// Removes every occurrence of `secret` from `text`.
void scrub(std::string& text, std::string_view secret, std::string_view replacement) {
    // An unused signing secret arrives here empty. An empty search string matches at every
    // position, so the loop would keep inserting the replacement and never end.
    if (secret.empty()) {
        return;
    }
    // The search resumes behind the inserted text. Otherwise a secret of "secret" would be found
    // again inside "[secret]" and the loop would not finish.
    for (auto pos = text.find(secret); pos != std::string::npos;
         pos = text.find(secret, pos + replacement.size())) {
        text.replace(pos, secret.size(), replacement);
    }
}

} // namespace

std::string display_notification_error(const NotificationError& e) {
    switch (e.kind) {
    case NotificationErrorKind::EmptyWebhookUrl:
        return "Webhook URL is empty.";
    case NotificationErrorKind::InvalidWebhookUrl:
        return "Webhook URL must be a valid HTTPS URL.";
    case NotificationErrorKind::EmptySigningSecret:
        return "Signing secret is empty.";
    case NotificationErrorKind::RequestBuildFailed:
        return "Could not build notification request: " + e.detail;
    case NotificationErrorKind::TransportFailed:
        return "Notification transport failed: " + e.detail;
    case NotificationErrorKind::ServiceRejected:
        return "Notification service rejected the request: " + e.detail;
    }
    return e.detail;
}

std::uint64_t unix_time_seconds(const common::Clock& clock) {
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch())
            .count();
    // Without the clamp, -1 would become 18446744073709551615 in the unsigned cast.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string sign_webhook_request(std::string_view timestamp, std::string_view secret) {
    std::string key;
    key.reserve(timestamp.size() + 1 + secret.size());
    key.append(timestamp).append("\n").append(secret);
    // The timestamp and secret form the key and the message is empty, so the arguments must not be
    // swapped. The raw digest bytes are encoded below, not a hex rendering of them.
    auto digest = common::hmac_sha256(key, "");
    return common::base64_encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

common::Result<void, NotificationError> check_notification_reply(std::string_view body) {
    auto trimmed = common::trim_white_space(body);
    if (trimmed.empty()) {
        return {};
    }
    auto parsed = common::parse_json(trimmed);
    // An empty, non-JSON or non-object body says nothing against the 2xx status, so it counts as
    // delivered.
    if (!parsed || !parsed->is_object()) {
        return {};
    }
    const Json& reply = *parsed;
    const Json* code = common::get_member(reply, "code");
    // The fallback depends on presence, not value: a "code" of 0 means success even beside a
    // non-zero "StatusCode".
    if (code == nullptr) {
        code = common::get_member(reply, "StatusCode");
    }
    if (code == nullptr || !code->is_number_integer()) {
        return {};
    }
    std::int64_t value = 0;
    // Integers parsed as unsigned are range-checked before the cast. 9223372036854775808 is one
    // above the signed maximum, so it is not taken as an error code; without the check it would
    // wrap to a negative one.
    if (code->is_number_unsigned()) {
        auto u = code->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return {};
        }
        value = static_cast<std::int64_t>(u);
    } else {
        value = code->get<std::int64_t>();
    }
    if (value == 0) {
        return {};
    }
    std::string text;
    // The first key that yields a string ends the search, even if that string is empty. An empty
    // text then falls back to the number, so {"code": 42} gives "service code 42".
    for (const char* key : {"msg", "message", "StatusMessage"}) {
        if (auto found = common::get_string(reply, key)) {
            text = *found;
            break;
        }
    }
    if (text.empty()) {
        text = "service code " + std::to_string(value);
    }
    return unexpected(error(NotificationErrorKind::ServiceRejected, std::move(text)));
}

std::string summarize_response_body(std::string_view body) {
    std::string joined;
    // Runs of whitespace collapse, so "bad\n\n  request" becomes "bad request". Cutting happens
    // after joining, so the limit applies to the collapsed text.
    for (auto word : detail::split_unicode_whitespace(body)) {
        if (!joined.empty()) {
            joined += ' ';
        }
        joined.append(word);
    }
    if (joined.empty()) {
        return "empty response";
    }
    return std::string(common::first_chars(joined, k_summary_chars));
}

common::Result<void, NotificationError> send_bot_notification(const SendNotificationParams& params,
                                                              const NotifierOptions& options) {
    auto url_text = common::trim_white_space(params.webhook_url);
    if (url_text.empty()) {
        return unexpected(error(NotificationErrorKind::EmptyWebhookUrl));
    }
    auto url = common::parse_url(url_text);
    if (!url || url->scheme != "https" || url->host.empty()) {
        return unexpected(error(NotificationErrorKind::InvalidWebhookUrl));
    }

    Json body = {{"msg_type", "text"}, {"content", {{"text", params.text}}}};
    if (params.signature_verification_enabled) {
        if (common::trim_white_space(params.signing_secret).empty()) {
            return unexpected(error(NotificationErrorKind::EmptySigningSecret));
        }
        const auto& clock = options.clock != nullptr ? *options.clock : common::system_clock();
        // The clock is read once and the same string is both signed and sent. Two readings could
        // fall in different seconds, and the signature would then not match the timestamp beside
        // it.
        auto timestamp = std::to_string(unix_time_seconds(clock));
        // The secret is used as entered: only the emptiness test trims it.
        body["sign"] = sign_webhook_request(timestamp, params.signing_secret);
        body["timestamp"] = timestamp;
    }

    common::HttpRequest request;
    request.method = "POST";
    request.url = std::string(url_text);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = common::dump_compact(body);
    request.timeout = options.timeout;
    // Keeps the connect phase from being allowed longer than the whole request.
    request.connect_timeout = std::min(request.connect_timeout, options.timeout);
    // A redirect is therefore returned as an ordinary response, and a 302 ends up as
    // ServiceRejected below. The signed body is not passed on to another address.
    request.follow_redirects = false;
    request.https_only = true;
    request.ca_file = options.ca_file;

    common::HttpClient client(options.env ? *options.env : common::Environment::current());
    auto response = client.send(request);
    if (!response) {
        // The bot's webhook path and query are its credential, and the secret signs for it:
        // neither may reach an error text, which ends up in the page and the diagnostic log.
        std::string text = response.error().message;
        // The order runs from the longest text to the shortest. Replacing the query first would
        // break up the full URL, which would then no longer match and would leave its other parts
        // readable.
        scrub(text, url_text, "[webhook URL]");
        std::string path_and_query = url->path;
        if (url->query) {
            path_and_query += "?" + *url->query;
        }
        // A bare "/" identifies nothing, and scrubbing it would replace each slash in the message.
        if (path_and_query != "/") {
            scrub(text, path_and_query, "[webhook path]");
        }
        if (url->query) {
            scrub(text, *url->query, "[webhook query]");
        }
        scrub(text, params.signing_secret, "[secret]");
        auto kind = response.error().kind == common::HttpErrorKind::InvalidUrl ||
                            response.error().kind == common::HttpErrorKind::InvalidHeader
                        ? NotificationErrorKind::RequestBuildFailed
                        : NotificationErrorKind::TransportFailed;
        return unexpected(error(kind, std::move(text)));
    }
    // A body that is not valid UTF-8 is read lossily, as text would be.
    std::string reply = common::lossy_utf8(response->body);
    if (response->status < 200 || response->status > 299) {
        return unexpected(
            error(NotificationErrorKind::ServiceRejected, summarize_response_body(reply)));
    }
    return check_notification_reply(reply);
}

} // namespace quenfold::engine
