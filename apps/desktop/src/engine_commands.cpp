/*
 * Registers the commands through which pages reach the engine. cached_usage is answered at once
 * because it only reads the cache; engine_request takes its number on arrival and does its work on
 * the pool.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "command_table.hpp"
#include "commands.hpp"
#include "diagnostic_log.hpp"
#include "engine_bridge.hpp"

namespace quenfold::desktop {

void register_engine_commands(CommandTable& table) {
    table.add({"cached_usage", Answered::at_once, "",
               read_inputs(State<DesktopEngine>{"state"},
                           [](const auto& state) { return cached_usage(*state); })});
    table.add({"engine_request", Answered::on_pool, k_engine_task_failed,
               read_inputs(
                   State<DesktopEngine>{"state"}, State<DiagnosticLogger>{"logger"},
                   Arg<std::string>{"method"}, Arg<std::optional<nlohmann::json>>{"params"},
                   [](const std::shared_ptr<DesktopEngine>& state,
                      const std::shared_ptr<DiagnosticLogger>& logger, const std::string& method,
                      std::optional<nlohmann::json>& params) -> CommandRun {
                       // Numbered when the call arrives, not when the pool gets to it.
                       const std::uint64_t id = state->next_request_id.fetch_add(1);
                       // Captures copies because it may run after the handler has returned, when
                       // the handler's reference parameters are gone.
                       auto failed = [logger, method](const std::string& rejection) {
                           log_engine_task_failure(*logger, method, rejection);
                       };
                       // The shared pointers keep the engine and logger alive until the pool runs
                       // this. Empty params become JSON null. The body moves `p` out, so the
                       // closure is good for one run.
                       return {[state, logger, id, method,
                                p = std::move(params).value_or(nullptr)]() mutable {
                                   return engine_request(*state, *logger, id, method, std::move(p));
                               },
                               std::move(failed)};
                   })});
}

} // namespace quenfold::desktop
