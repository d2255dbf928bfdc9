#include "notification_credentials.hpp"

#include <quenfold/common/atomic_file.hpp>
#include <quenfold/common/fs.hpp>

namespace quenfold::desktop {

namespace {

// Two URLs and a secret; anything near this size is not our file.
constexpr std::size_t k_max_file_bytes = 1024 * 1024;

const std::string k_read_failed = "Could not read the notification credentials: ";
const std::string k_save_failed = "Could not save the notification credentials: ";

// The JSON reader's description of a fault, without the text it quotes from the file: the
// token it stopped in ("; last read: '...'") or a number it could not hold, either of which
// may be part of the secret.
std::string fault_without_content(std::string description) {
    for (std::string_view quoted : {"; last read: ", " parsing '"}) {
        if (const auto at = description.find(quoted); at != std::string::npos) {
            description.erase(at);
        }
    }
    return description;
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
        return tl::unexpected(k_read_failed + "the file is not valid JSON (" +
                              fault_without_content(std::move(document.error())) + ")");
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
