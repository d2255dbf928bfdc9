/*
 * Answers the page's commands for the windows, the tray icon and launch at login by comparing the
 * command name with each known one in turn. Arguments are read on the calling thread, and a bad
 * one is rejected before any work starts. The tray update also runs there and replies at once; the
 * other commands are handed to run_async_command with a body and a prefix for the text of a failed
 * task. These bodies run later, so they own copies of the app handle and of their arguments.
 */
#include "window_commands.hpp"

#include <stdexcept>
#include <utility>

#include <quenfold/common/env.hpp>

#include "aux_windows.hpp"
#include "linux_tray.hpp"
#include "tray_panel.hpp"

namespace quenfold::desktop {

namespace {

// Adapts a window function's result to a command's answer: success carries no value and becomes
// JSON null, while an error text passes through unchanged.
BodyResult to_body(WindowResult result) {
    if (!result) {
        return tl::unexpected(std::move(result.error()));
    }
    return nlohmann::ordered_json(nullptr);
}

// The facility is registered before any page can call; its absence is a programming error,
// which the async road reports as a failed task.
std::shared_ptr<LaunchAtLogin> launch_at_login(const webshell::AppHandle& app) {
    auto facility = app.state<LaunchAtLogin>();
    if (!facility) {
        throw std::logic_error("the launch-at-login facility is not registered");
    }
    return facility;
}

// True means the rejection has been sent and the caller must stop, as a second reply would follow
// otherwise. On false the caller may dereference `arg`.
template <class T> bool reject_if_bad(const ArgResult<T>& arg, const Replier& reply) {
    if (!arg) {
        reply.reject(arg.error());
        return true;
    }
    return false;
}

} // namespace

// The result tells whether the name belongs here, not whether the command succeeded: a rejected
// argument still gives true. On false no reply has been sent, so the caller can offer the call
// elsewhere.
bool dispatch_window_command(const webshell::AppHandle& app, const CommandHost& host,
                             const CommandCall& call, const Replier& reply) {
    const std::string& name = call.command;
    const ArgReader args(call);
    // Captures by reference, which is fine only because it is called before this function returns;
    // the body it passes on must capture by value.
    const auto later = [&](const char* prefix, std::function<BodyResult()> body) {
        run_async_command(host, prefix, std::move(body), reply);
        return true;
    };

    if (name == "update_tray_indicator") {
        // Runs inline because the status icon may be touched only on the main thread, which is
        // where this dispatcher is called.
        auto result = update_tray_indicator(app, call);
        if (result) {
            reply.resolve(std::move(*result));
        } else {
            reply.reject(std::move(result.error()));
        }
        return true;
    }
    if (name == "resize_tray_panel") {
        auto height = args.number("height");
        if (reject_if_bad(height, reply)) {
            return true;
        }
        return later("Tray resize task failed: ",
                     [app, h = *height] { return to_body(resize_tray_panel(app, h)); });
    }
    if (name == "show_settings") {
        return later("Settings window task failed: ",
                     [app] { return to_body(show_settings(app)); });
    }
    if (name == "set_settings_title") {
        auto title = args.text("title");
        if (reject_if_bad(title, reply)) {
            return true;
        }
        return later("Settings title task failed: ",
                     [app, t = std::move(*title)] { return to_body(set_settings_title(app, t)); });
    }
    if (name == "show_token_history") {
        // An optional argument can still be rejected, since the check looks at whether reading it
        // failed and not at whether a value was given. With both arguments bad, only the error for
        // `providerId` is sent.
        auto provider = args.optional_text("providerId");
        if (reject_if_bad(provider, reply)) {
            return true;
        }
        auto instance = args.optional_text("instanceId");
        if (reject_if_bad(instance, reply)) {
            return true;
        }
        return later("Token history window task failed: ",
                     [app, p = std::move(*provider), i = std::move(*instance)] {
                         return to_body(show_token_history(app, p, i));
                     });
    }
    if (name == "start_history_window_drag") {
        return later("Token history drag task failed: ",
                     [app] { return to_body(start_history_window_drag(app)); });
    }
    if (name == "hide_auxiliary_window") {
        auto label = args.text("label");
        if (reject_if_bad(label, reply)) {
            return true;
        }
        return later("Window hide task failed: ", [app, l = std::move(*label)] {
            return to_body(hide_auxiliary_window(app, l));
        });
    }
    if (name == "launch_at_login_enabled") {
        return later("Launch-at-login task failed: ", [app]() -> BodyResult {
            // map converts only a successful answer to JSON; an error goes through as it is.
            return launch_at_login(app)->is_enabled().map(
                [](bool enabled) { return nlohmann::ordered_json(enabled); });
        });
    }
    if (name == "set_launch_at_login") {
        auto enabled = args.boolean("enabled");
        if (reject_if_bad(enabled, reply)) {
            return true;
        }
        return later("Launch-at-login task failed: ", [app, on = *enabled]() -> BodyResult {
            // Looked up inside the task, so that a missing facility throws there and not in the
            // dispatcher.
            const auto facility = launch_at_login(app);
            auto changed = on ? facility->enable() : facility->disable();
            if (!changed) {
                return tl::unexpected(std::move(changed.error()));
            }
            return nlohmann::ordered_json(nullptr);
        });
    }
    return false;
}

tl::expected<std::shared_ptr<LaunchAtLogin>, std::string>
make_launch_at_login(const std::string& app_name) {
    auto facility = LaunchAtLogin::from_environment(common::Environment::current(), app_name);
    // build_desktop_app passes this error on, so start-up ends when the executable cannot be
    // found.
    if (!facility) {
        return tl::unexpected(
            std::string("Could not find the running executable for launch at login."));
    }
    return std::make_shared<LaunchAtLogin>(std::move(*facility));
}

} // namespace quenfold::desktop
