#include <utility>

#include "command_table.hpp"
#include "commands.hpp"
#include "diagnostic_log.hpp"

namespace quenfold::desktop {

void register_diagnostic_log_commands(CommandTable& table) {
    table.add({"diagnostic_log_info", Answered::at_once, "",
               [](const CommandInputs& in) -> ArgResult<CommandRun> {
                   return in.state<DiagnosticLogger>("logger").map(
                       [](std::shared_ptr<DiagnosticLogger> logger) {
                           return CommandRun{[l = std::move(logger)]() -> BodyResult {
                               return l->info();
                           }};
                       });
               }});
    table.add({"write_diagnostic_log", Answered::at_once, "",
               [](const CommandInputs& in) -> ArgResult<CommandRun> {
                   auto logger = in.state<DiagnosticLogger>("logger");
                   if (!logger) {
                       return tl::unexpected(logger.error());
                   }
                   auto level = in.args().text("level");
                   if (!level) {
                       return tl::unexpected(level.error());
                   }
                   auto category = in.args().text("category");
                   if (!category) {
                       return tl::unexpected(category.error());
                   }
                   auto message = in.args().text("message");
                   if (!message) {
                       return tl::unexpected(message.error());
                   }
                   auto fields = in.args().optional_value("fields");
                   if (!fields) {
                       return tl::unexpected(fields.error());
                   }
                   return CommandRun{[l = std::move(*logger), lv = std::move(*level),
                                      c = std::move(*category), m = std::move(*message),
                                      f = std::move(*fields)]() -> BodyResult {
                       l->write_entry(map_page_log_level(lv), c, m, f);
                       return nlohmann::ordered_json(nullptr);
                   }};
               }});
}

} // namespace quenfold::desktop
