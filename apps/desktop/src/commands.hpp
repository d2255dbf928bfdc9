#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "command_host.hpp"
#include "command_table.hpp"
#include "ipc_args.hpp"

namespace quenfold::desktop {

class LaunchAtLogin;

// The fixed records of `platform_capabilities` and `desktop_app_info`, members in their order.
nlohmann::ordered_json platform_capabilities();
nlohmann::ordered_json desktop_app_info();

// Each feature's commands, registered from the feature's own file.
void register_app_commands(CommandTable& table);             // quit_app, platform_capabilities, ...
void register_diagnostic_log_commands(CommandTable& table);  // diagnostic_log_commands.cpp
void register_engine_commands(CommandTable& table);          // engine_commands.cpp
void register_window_commands(CommandTable& table);          // window_commands.cpp
void register_launch_at_login_commands(CommandTable& table); // launch_at_login_commands.cpp
// notification_credentials_commands.cpp
void register_notification_credentials_commands(CommandTable& table);
void register_integration_commands(CommandTable& table); // integration_commands.cpp

// Every feature's registration, in order: the program and tools/quenfold-commands-cli both build
// their table from this list, so a command registered here is reachable from both.
std::span<const CommandRegistration> program_command_registrations();

// The bodies of the launch-at-login commands. A missing facility is a programming error: they
// throw std::logic_error. Blocking pool.
[[nodiscard]] BodyResult launch_at_login_enabled(const std::shared_ptr<LaunchAtLogin>& facility);
[[nodiscard]] BodyResult set_launch_at_login(const std::shared_ptr<LaunchAtLogin>& facility,
                                             bool enabled);

// The launch-at-login facility of this process, registered as a managed state before any command
// runs; an error text when the running executable cannot be found.
[[nodiscard]] tl::expected<std::shared_ptr<LaunchAtLogin>, std::string>
make_launch_at_login(const std::string& app_name);

} // namespace quenfold::desktop
