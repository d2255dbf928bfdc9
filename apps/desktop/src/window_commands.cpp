/*
 * Binds seven page commands to the window interface, each as a table entry holding a name, an
 * answer mode, a failure prefix and a reader that turns the call into typed arguments for a
 * lambda. The lambda forwards to the `WindowControl` method of the same name and returns its
 * result, so it adds no checks or texts of its own. The tray indicator update answers at once,
 * because that method belongs on the main thread. The other six run on the pool and carry a prefix
 * that names the failed task.
 */
#include <optional>
#include <string>
#include <utility>

#include "command_table.hpp"
#include "commands.hpp"
#include "tray_badge.hpp"
#include "window_control.hpp"

namespace quenfold::desktop {
namespace {

// The optional `badge` argument, as the tray page sends it.
struct TrayBadge {
    // Lets the badge stand in an input list beside `Windows` and `Arg`. It hands over the whole
    // call and no argument name, so finding the argument is left to `read_tray_badge_arg`.
    [[nodiscard]] ArgResult<std::optional<TrayBadgeImage>> read(const CommandInputs& in) const {
        return read_tray_badge_arg(in.call());
    }
};

} // namespace

void register_window_commands(CommandTable& table) {
    // The windows are the first input of each: without them, nothing else is read.
    table.add({"update_tray_indicator", Answered::at_once, "",
               read_inputs(Windows{}, Arg<std::string>{"tooltip"}, TrayBadge{},
                           Arg<std::optional<std::string>>{"title"},
                           [](const auto& windows, const std::string& tooltip,
                              std::optional<TrayBadgeImage>& badge,
                              const std::optional<std::string>& title) {
                               // The method takes the badge by value, so moving it avoids a copy;
                               // a const parameter in this lambda would turn the move into one.
                               return windows->update_tray_indicator(tooltip, std::move(badge),
                                                                     title);
                           })});
    table.add(
        {"resize_tray_panel", Answered::on_pool, "Tray resize task failed: ",
         read_inputs(Windows{}, Arg<double>{"height"}, [](const auto& windows, double height) {
             return windows->resize_tray_panel(height);
         })});
    table.add({"show_settings", Answered::on_pool,
               "Settings window task failed: ", read_inputs(Windows{}, [](const auto& windows) {
                   return windows->show_settings();
               })});
    table.add({"set_settings_title", Answered::on_pool, "Settings title task failed: ",
               read_inputs(Windows{}, Arg<std::string>{"title"},
                           [](const auto& windows, const std::string& title) {
                               return windows->set_settings_title(title);
                           })});
    table.add({"show_token_history", Answered::on_pool, "Token history window task failed: ",
               read_inputs(Windows{}, Arg<std::optional<std::string>>{"providerId"},
                           Arg<std::optional<std::string>>{"instanceId"},
                           [](const auto& windows, const std::optional<std::string>& provider,
                              const std::optional<std::string>& instance) {
                               // An absent id stays absent here; "codex" and "default" are filled
                               // in by `history_provider_script`.
                               return windows->show_token_history(provider, instance);
                           })});
    table.add({"start_history_window_drag", Answered::on_pool,
               "Token history drag task failed: ", read_inputs(Windows{}, [](const auto& windows) {
                   return windows->start_history_window_drag();
               })});
    table.add({"hide_auxiliary_window", Answered::on_pool, "Window hide task failed: ",
               read_inputs(Windows{}, Arg<std::string>{"label"},
                           [](const auto& windows, const std::string& label) {
                               return windows->hide_auxiliary_window(label);
                           })});
}

} // namespace quenfold::desktop
