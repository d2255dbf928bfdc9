#include <utility>

#include "command_table.hpp"
#include "commands.hpp"
#include "notification_credentials.hpp"

namespace quenfold::desktop {
namespace {

constexpr const char* k_task_failed = "Notification credentials task failed: ";

nlohmann::ordered_json reply_of(const NotificationCredentials& credentials) {
    return nlohmann::ordered_json{{"webhookUrl", credentials.webhook_url},
                                  {"signingSecret", credentials.signing_secret}};
}

} // namespace

void register_notification_credentials_commands(CommandTable& table) {
    table.add({"read_notification_credentials", Answered::on_pool, k_task_failed,
               [](const CommandInputs& in) -> ArgResult<CommandRun> {
                   return CommandRun{[dir = in.host().app_data_dir()]() -> BodyResult {
                       if (!dir) {
                           return tl::unexpected("Could not read the notification credentials: " +
                                                 dir.error());
                       }
                       return read_notification_credentials(*dir).map(reply_of);
                   }};
               }});
    table.add({"save_notification_credentials", Answered::on_pool, k_task_failed,
               [](const CommandInputs& in) -> ArgResult<CommandRun> {
                   auto webhook_url = in.args().text("webhookUrl");
                   if (!webhook_url) {
                       return tl::unexpected(webhook_url.error());
                   }
                   auto signing_secret = in.args().text("signingSecret");
                   if (!signing_secret) {
                       return tl::unexpected(signing_secret.error());
                   }
                   NotificationCredentials credentials{std::move(*webhook_url),
                                                       std::move(*signing_secret)};
                   return CommandRun{[dir = in.host().app_data_dir(),
                                      credentials = std::move(credentials)]() -> BodyResult {
                       if (!dir) {
                           return tl::unexpected("Could not save the notification credentials: " +
                                                 dir.error());
                       }
                       return save_notification_credentials(*dir, credentials).map([] {
                           return nlohmann::ordered_json(nullptr);
                       });
                   }};
               }});
}

} // namespace quenfold::desktop
