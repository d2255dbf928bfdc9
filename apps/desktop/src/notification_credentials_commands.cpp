/*
 * Registers the two commands through which pages read and save the notification credentials. Both
 * run on the pool because the file work blocks, and both receive the data directory as a result
 * that may itself have failed, which they check before touching the file.
 */
#include <filesystem>
#include <string>

#include "command_table.hpp"
#include "commands.hpp"
#include "notification_credentials.hpp"

namespace quenfold::desktop {
namespace {

constexpr const char* k_task_failed = "Notification credentials task failed: ";

// Applied through map, so only to a successful read; with no file yet the page gets two empty
// strings, not an error.
nlohmann::ordered_json reply_of(const NotificationCredentials& credentials) {
    return nlohmann::ordered_json{{"webhookUrl", credentials.webhook_url},
                                  {"signingSecret", credentials.signing_secret}};
}

} // namespace

void register_notification_credentials_commands(CommandTable& table) {
    table.add(
        {"read_notification_credentials", Answered::on_pool, k_task_failed,
         read_inputs(AppDataDir{},
                     [](const tl::expected<std::filesystem::path, std::string>& dir) -> BodyResult {
                         // Uses the same prefix as the file reader's own failures, so the page
                         // sees one form of message whichever step failed.
                         if (!dir) {
                             return tl::unexpected("Could not read the notification credentials: " +
                                                   dir.error());
                         }
                         return read_notification_credentials(*dir).map(reply_of);
                     })});
    table.add({"save_notification_credentials", Answered::on_pool, k_task_failed,
               read_inputs(
                   Arg<std::string>{"webhookUrl"}, Arg<std::string>{"signingSecret"}, AppDataDir{},
                   [](const std::string& webhook_url, const std::string& signing_secret,
                      const tl::expected<std::filesystem::path, std::string>& dir)
                       -> tl::expected<void, std::string> {
                       if (!dir) {
                           return tl::unexpected("Could not save the notification credentials: " +
                                                 dir.error());
                       }
                       // Both values are replaced together: a page that changes one must send the
                       // other too, or its call is rejected for the missing key.
                       return save_notification_credentials(
                           *dir, NotificationCredentials{webhook_url, signing_secret});
                   })});
}

} // namespace quenfold::desktop
