#include <stdexcept>
#include <utility>

#include <quenfold/common/env.hpp>
#include <quenfold/common/result.hpp>

#include "autostart.hpp"
#include "command_table.hpp"
#include "commands.hpp"

namespace quenfold::desktop {
namespace {

// The facility is registered before any page can call; its absence is a programming error,
// which the pool road reports as a failed task.
const LaunchAtLogin& registered(const std::shared_ptr<LaunchAtLogin>& facility) {
    if (!facility) {
        throw std::logic_error("the launch-at-login facility is not registered");
    }
    return *facility;
}

} // namespace

BodyResult launch_at_login_enabled(const std::shared_ptr<LaunchAtLogin>& facility) {
    return registered(facility).is_enabled().map(
        [](bool enabled) { return nlohmann::ordered_json(enabled); });
}

BodyResult set_launch_at_login(const std::shared_ptr<LaunchAtLogin>& facility, bool enabled) {
    const LaunchAtLogin& f = registered(facility);
    QF_TRY(enabled ? f.enable() : f.disable());
    return nlohmann::ordered_json(nullptr);
}

void register_launch_at_login_commands(CommandTable& table) {
    // The facility belongs to the running application, whose autostart entry it writes: without
    // the application (its windows) there is nothing to start at login.
    table.add({"launch_at_login_enabled", Answered::on_pool, "Launch-at-login task failed: ",
               read_inputs(Windows{}, StateOrNull<LaunchAtLogin>{},
                           [](const auto&, const std::shared_ptr<LaunchAtLogin>& facility) {
                               return launch_at_login_enabled(facility);
                           })});
    table.add(
        {"set_launch_at_login", Answered::on_pool, "Launch-at-login task failed: ",
         read_inputs(Windows{}, Arg<bool>{"enabled"}, StateOrNull<LaunchAtLogin>{},
                     [](const auto&, bool enabled, const std::shared_ptr<LaunchAtLogin>& facility) {
                         return set_launch_at_login(facility, enabled);
                     })});
}

tl::expected<std::shared_ptr<LaunchAtLogin>, std::string>
make_launch_at_login(const std::string& app_name) {
    auto facility = LaunchAtLogin::from_environment(common::Environment::current(), app_name);
    if (!facility) {
        return tl::unexpected(
            std::string("Could not find the running executable for launch at login."));
    }
    return std::make_shared<LaunchAtLogin>(std::move(*facility));
}

} // namespace quenfold::desktop
