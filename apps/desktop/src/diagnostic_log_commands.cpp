/*
 * Connects two commands to the `DiagnosticLogger` held as managed state: one returns the logger's
 * settings, the other passes a page's entry on to it.
 */
#include <optional>
#include <string>

#include "command_table.hpp"
#include "commands.hpp"
#include "diagnostic_log.hpp"

namespace quenfold::desktop {

void register_diagnostic_log_commands(CommandTable& table) {
    table.add({"diagnostic_log_info", Answered::at_once, "",
               read_inputs(State<DiagnosticLogger>{"logger"},
                           [](const auto& logger) { return logger->info(); })});
    table.add(
        {"write_diagnostic_log", Answered::at_once, "",
         read_inputs(State<DiagnosticLogger>{"logger"}, Arg<std::string>{"level"},
                     Arg<std::string>{"category"}, Arg<std::string>{"message"},
                     Arg<std::optional<nlohmann::json>>{"fields"},
                     [](const auto& logger, const std::string& level, const std::string& category,
                        const std::string& message, const std::optional<nlohmann::json>& fields) {
                         // The level is mapped first, so a page's entry carries one of four known
                         // names. Absent fields become JSON null, which adds nothing to the line.
                         // The reply is null even if writing failed, since `write_entry` returns
                         // no result.
                         logger->write_entry(map_page_log_level(level), category, message,
                                             fields.value_or(nullptr));
                         return nlohmann::ordered_json(nullptr);
                     })});
}

} // namespace quenfold::desktop
