/*
 * Builds the small JSON records that describe the platform and the app, and puts the commands that
 * return them, along with `quit_app`, into a command table. It also holds the list of registration
 * functions that a caller runs one after another on its table to fill it.
 */
#include "commands.hpp"

#include "app_update_commands.hpp"

#include <array>

#include <quenfold/integration/state.hpp>
#include <quenfold/version.hpp>

namespace quenfold::desktop {

nlohmann::ordered_json platform_capabilities() {
    nlohmann::ordered_json out;
    out["platform"] = "linux";
    out["displayName"] = "Linux";
    out["trayPopupOnLeftClick"] = true;
    out["trayIconBadge"] = true;
    out["trayTitleIndicator"] = false;
    out["trayTooltip"] = true;
    out["enhancedCollection"] = true;
    integration::write_credential_storage(out);
    return out;
}

nlohmann::ordered_json desktop_app_info() {
    nlohmann::ordered_json out;
    out["version"] = k_app_version;
    out["buildNumber"] = k_app_build;
    return out;
}

void register_app_commands(CommandTable& table) {
    table.add({"quit_app", Answered::at_once, "",
               read_inputs(Host{}, [](const CommandHost& host) -> BodyResult {
                   // `exit_now` runs only when `request_exit` returns false, so a refused request
                   // still ends in an exit call with the same code.
                   if (!host.request_exit(0)) {
                       host.exit_now(0);
                   }
                   return nlohmann::ordered_json(nullptr);
               })});
    table.add({"platform_capabilities", Answered::at_once, "", read_inputs(platform_capabilities)});
    table.add({"desktop_app_info", Answered::at_once, "", read_inputs(desktop_app_info)});
}

std::span<const CommandRegistration> program_command_registrations() {
    // Static storage is required here: the returned span only points at the array, and would
    // dangle if the array were a local.
    static constexpr auto k_registrations = std::to_array<CommandRegistration>({
        register_app_commands,
        register_diagnostic_log_commands,
        register_engine_commands,
        register_window_commands,
        register_launch_at_login_commands,
        register_app_update_commands,
        register_notification_credentials_commands,
        register_integration_commands,
    });
    return k_registrations;
}

} // namespace quenfold::desktop
