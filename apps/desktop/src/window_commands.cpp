#include <utility>

#include "command_table.hpp"
#include "commands.hpp"
#include "window_control.hpp"

namespace quenfold::desktop {
namespace {

BodyResult to_body(WindowResult result) {
    if (!result) {
        return tl::unexpected(std::move(result.error()));
    }
    return nlohmann::ordered_json(nullptr);
}

using Windows = std::shared_ptr<const WindowControl>;

// A window command without payload arguments.
Command plain(std::string name, std::string prefix, WindowResult (WindowControl::*body)() const) {
    return {std::move(name), Answered::on_pool, std::move(prefix),
            [body](const CommandInputs& in) -> ArgResult<CommandRun> {
                return in.windows().map([body](Windows w) {
                    return CommandRun{[w = std::move(w), body] {
                        return to_body(((*w).*body)());
                    }};
                });
            }};
}

} // namespace

void register_window_commands(CommandTable& table) {
    table.add({"update_tray_indicator", Answered::at_once, "",
               [](const CommandInputs& in) -> ArgResult<CommandRun> {
                   auto windows = in.windows();
                   if (!windows) {
                       return tl::unexpected(windows.error());
                   }
                   auto tooltip = in.args().text("tooltip");
                   if (!tooltip) {
                       return tl::unexpected(tooltip.error());
                   }
                   auto badge = read_tray_badge_arg(in.call());
                   if (!badge) {
                       return tl::unexpected(badge.error());
                   }
                   auto title = in.args().optional_text("title");
                   if (!title) {
                       return tl::unexpected(title.error());
                   }
                   return CommandRun{[w = std::move(*windows), t = std::move(*tooltip),
                                      b = std::move(*badge), ti = std::move(*title)]() mutable {
                       return to_body(w->update_tray_indicator(t, std::move(b), ti));
                   }};
               }});
    table.add({"resize_tray_panel", Answered::on_pool,
               "Tray resize task failed: ", [](const CommandInputs& in) -> ArgResult<CommandRun> {
                   auto windows = in.windows();
                   if (!windows) {
                       return tl::unexpected(windows.error());
                   }
                   auto height = in.args().number("height");
                   if (!height) {
                       return tl::unexpected(height.error());
                   }
                   return CommandRun{[w = std::move(*windows), h = *height] {
                       return to_body(w->resize_tray_panel(h));
                   }};
               }});
    table.add(
        plain("show_settings", "Settings window task failed: ", &WindowControl::show_settings));
    table.add({"set_settings_title", Answered::on_pool, "Settings title task failed: ",
               [](const CommandInputs& in) -> ArgResult<CommandRun> {
                   auto windows = in.windows();
                   if (!windows) {
                       return tl::unexpected(windows.error());
                   }
                   auto title = in.args().text("title");
                   if (!title) {
                       return tl::unexpected(title.error());
                   }
                   return CommandRun{[w = std::move(*windows), t = std::move(*title)] {
                       return to_body(w->set_settings_title(t));
                   }};
               }});
    table.add({"show_token_history", Answered::on_pool, "Token history window task failed: ",
               [](const CommandInputs& in) -> ArgResult<CommandRun> {
                   auto windows = in.windows();
                   if (!windows) {
                       return tl::unexpected(windows.error());
                   }
                   auto provider = in.args().optional_text("providerId");
                   if (!provider) {
                       return tl::unexpected(provider.error());
                   }
                   auto instance = in.args().optional_text("instanceId");
                   if (!instance) {
                       return tl::unexpected(instance.error());
                   }
                   return CommandRun{[w = std::move(*windows), p = std::move(*provider),
                                      i = std::move(*instance)] {
                       return to_body(w->show_token_history(p, i));
                   }};
               }});
    table.add(plain("start_history_window_drag",
                    "Token history drag task failed: ", &WindowControl::start_history_window_drag));
    table.add({"hide_auxiliary_window", Answered::on_pool,
               "Window hide task failed: ", [](const CommandInputs& in) -> ArgResult<CommandRun> {
                   auto windows = in.windows();
                   if (!windows) {
                       return tl::unexpected(windows.error());
                   }
                   auto label = in.args().text("label");
                   if (!label) {
                       return tl::unexpected(label.error());
                   }
                   return CommandRun{[w = std::move(*windows), l = std::move(*label)] {
                       return to_body(w->hide_auxiliary_window(l));
                   }};
               }});
}

} // namespace quenfold::desktop
