#include "notification_credentials.hpp"

#include <quenfold/common/atomic_file.hpp>
#include <quenfold/common/fs.hpp>

#include <algorithm>
#include <optional>
#include <string_view>

namespace quenfold::desktop {

namespace {

// Two URLs and a secret; anything near this size is not our file.
constexpr std::size_t k_max_file_bytes = 1024 * 1024;

const std::string k_read_failed = "Could not read the notification credentials: ";
const std::string k_save_failed = "Could not save the notification credentials: ";

// Finds where the JSON reader stops in a document, and nothing else: the reader's own error
// text quotes the token it was reading, which here is the webhook URL or the secret.
class ErrorLocator final : public nlohmann::json_sax<common::Json> {
  public:
    std::optional<std::size_t> stopped_at; // bytes read when it stopped

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception&) override {
        stopped_at = position;
        return false;
    }
};

// Why `bytes`, which the reader refused, is not JSON: the line and column (1-based, in bytes) of
// the byte it stopped at, or just past the end when the text ended too early.
std::string not_json_cause(std::string_view bytes, const std::string& refusal) {
    ErrorLocator locator;
    common::Json::sax_parse(bytes.begin(), bytes.end(), &locator);
    if (!locator.stopped_at) {
        // Only the nesting bound refuses what the reader takes; its text has no content in it.
        return refusal;
    }
    const std::size_t at =
        std::min(*locator.stopped_at == 0 ? 0 : *locator.stopped_at - 1, bytes.size());
    const auto before = bytes.substr(0, at);
    const auto line_start = before.rfind('\n');
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t column = at + 1 - (line_start == std::string_view::npos ? 0 : line_start + 1);
    return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column);
}

} // namespace

common::Json notification_credentials_json(const NotificationCredentials& credentials) {
    return common::Json{{"webhookUrl", credentials.webhook_url},
                        {"signingSecret", credentials.signing_secret}};
}

tl::expected<NotificationCredentials, std::string>
read_notification_credentials(const std::filesystem::path& data_dir) {
    const auto path = data_dir / k_notification_credentials_file;
    auto bytes = common::read_file_bounded(path, k_max_file_bytes);
    if (!bytes) {
        if (bytes.error().kind == common::IoError::Kind::NotFound) {
            return NotificationCredentials{};
        }
        if (bytes.error().kind == common::IoError::Kind::TooLarge) {
            return tl::unexpected(k_read_failed + "the file is unexpectedly large");
        }
        return tl::unexpected(k_read_failed + bytes.error().message);
    }
    auto document = common::parse_json(*bytes);
    if (!document) {
        // Only the position: no secret may reach the error text, which the settings page shows.
        return tl::unexpected(k_read_failed + "the file is not valid JSON (" +
                              not_json_cause(*bytes, document.error()) + ")");
    }
    if (!document->is_object()) {
        return tl::unexpected(k_read_failed + "the file does not hold a JSON object");
    }
    NotificationCredentials credentials;
    credentials.webhook_url = common::get_string(*document, "webhookUrl").value_or("");
    credentials.signing_secret = common::get_string(*document, "signingSecret").value_or("");
    return credentials;
}

tl::expected<void, std::string>
save_notification_credentials(const std::filesystem::path& data_dir,
                              const NotificationCredentials& credentials) {
    if (auto made = common::ensure_private_dir(data_dir); !made) {
        return tl::unexpected(k_save_failed + made.error().message);
    }
    const auto text = common::dump_pretty(notification_credentials_json(credentials));
    auto written = common::write_file_atomic(data_dir / k_notification_credentials_file, text,
                                             common::AtomicMode{0600, true});
    if (!written) {
        return tl::unexpected(k_save_failed + written.error().message);
    }
    return {};
}

} // namespace quenfold::desktop
