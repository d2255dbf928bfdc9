#pragma once

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include <quenfold/webshell/app.hpp>

#include "autostart.hpp"
#include "command_host.hpp"
#include "ipc_args.hpp"

// The commands that act on the windows, the tray icon and launch at login.
namespace quenfold::desktop {

// Main thread. Answers `update_tray_indicator` at once and starts the window and
// launch-at-login commands on the blocking pool. False for any other name.
bool dispatch_window_command(const webshell::AppHandle& app, const CommandHost& host,
                             const CommandCall& call, const Replier& reply);

// The launch-at-login facility of this process, registered as a managed state before the app is
// built; an error text when the running executable cannot be found.
tl::expected<std::shared_ptr<LaunchAtLogin>, std::string>
make_launch_at_login(const std::string& app_name);

} // namespace quenfold::desktop
