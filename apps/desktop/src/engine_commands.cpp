#include <utility>

#include "command_table.hpp"
#include "commands.hpp"
#include "diagnostic_log.hpp"
#include "engine_bridge.hpp"

namespace quenfold::desktop {

void register_engine_commands(CommandTable& table) {
    table.add({"cached_usage", Answered::at_once, "",
               [](const CommandInputs& in) -> ArgResult<CommandRun> {
                   return in.state<DesktopEngine>("state").map(
                       [](std::shared_ptr<DesktopEngine> state) {
                           return CommandRun{[s = std::move(state)] {
                               return cached_usage(*s);
                           }};
                       });
               }});
    table.add({"engine_request", Answered::on_pool, k_engine_task_failed,
               [](const CommandInputs& in) -> ArgResult<CommandRun> {
                   auto state = in.state<DesktopEngine>("state");
                   if (!state) {
                       return tl::unexpected(state.error());
                   }
                   auto logger = in.state<DiagnosticLogger>("logger");
                   if (!logger) {
                       return tl::unexpected(logger.error());
                   }
                   auto method = in.args().text("method");
                   if (!method) {
                       return tl::unexpected(method.error());
                   }
                   auto params = in.args().optional_value("params");
                   if (!params) {
                       return tl::unexpected(params.error());
                   }
                   // Numbered when the call arrives, not when the pool gets to it.
                   const std::uint64_t id = (*state)->next_request_id.fetch_add(1);
                   auto failed = [l = *logger, m = *method](const std::string& rejection) {
                       log_engine_task_failure(*l, m, rejection);
                   };
                   return CommandRun{[s = std::move(*state), l = std::move(*logger), id,
                                      m = std::move(*method), p = std::move(*params)]() mutable {
                                         return engine_request(*s, *l, id, m, std::move(p));
                                     },
                                     std::move(failed)};
               }});
}

} // namespace quenfold::desktop
