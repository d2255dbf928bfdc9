#pragma once

#include <quenfold/common/json.hpp>

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

// The notification bot's webhook URL and signing secret, kept apart from the pages' local storage
// in a private file of the application data directory. Neither value is ever logged.
namespace quenfold::desktop {

inline constexpr const char* k_notification_credentials_file = "notification-credentials.json";

struct NotificationCredentials {
    std::string webhook_url;
    std::string signing_secret;

    bool operator==(const NotificationCredentials&) const = default;
};

// {"webhookUrl": …, "signingSecret": …}
common::Json notification_credentials_json(const NotificationCredentials& credentials);

// Reads <data_dir>/notification-credentials.json. A missing file gives both values empty; a member
// that is absent or not a text gives "". Fails with "Could not read the notification
// credentials: " and the cause when the file cannot be read or does not hold a JSON object; for
// text that is not JSON the cause gives the line and column, never the file's content.
// Any thread; blocking.
[[nodiscard]] tl::expected<NotificationCredentials, std::string>
read_notification_credentials(const std::filesystem::path& data_dir);

// Creates `data_dir` (0700) when missing and replaces the file atomically with both values,
// mode 0600. Fails with "Could not save the notification credentials: " and the cause; the
// previous file then stays as it was. Any thread; blocking.
[[nodiscard]] tl::expected<void, std::string>
save_notification_credentials(const std::filesystem::path& data_dir,
                              const NotificationCredentials& credentials);

} // namespace quenfold::desktop
