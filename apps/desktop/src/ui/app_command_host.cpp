/*
 * Carries the requests of commands to the code that fulfils them: window and tray calls go to free
 * functions of this namespace, the rest to the application handle. Results are narrowed on the
 * way, shell errors becoming either their message text or a plain false. AppCommandHost hands out
 * an AppWindowControl through windows(), and neither class keeps state beyond its handle.
 */
#include "app_command_host.hpp"

#include <cstdlib>
#include <utility>

#include <quenfold/common/result.hpp>

#include "aux_windows.hpp"
#include "linux_tray.hpp"
#include "tray_panel.hpp"

namespace quenfold::desktop {

WindowResult
AppWindowControl::update_tray_indicator(const std::string& tooltip,
                                        std::optional<TrayBadgeImage> badge,
                                        const std::optional<std::string>& title) const {
    // Success carries a JSON body that this interface has no place for, so it is dropped and only
    // an error text is passed on. The `desktop::` prefix matters here and below: the bare name
    // would find the member function itself.
    QF_TRY(desktop::update_tray_indicator(m_app, tooltip, std::move(badge), title));
    return {};
}

WindowResult AppWindowControl::resize_tray_panel(double height) const {
    return desktop::resize_tray_panel(m_app, height);
}

WindowResult AppWindowControl::show_settings() const {
    return desktop::show_settings(m_app);
}

WindowResult AppWindowControl::set_settings_title(const std::string& title) const {
    return desktop::set_settings_title(m_app, title);
}

WindowResult
AppWindowControl::show_token_history(const std::optional<std::string>& provider_id,
                                     const std::optional<std::string>& instance_id) const {
    return desktop::show_token_history(m_app, provider_id, instance_id);
}

WindowResult AppWindowControl::start_history_window_drag() const {
    return desktop::start_history_window_drag(m_app);
}

WindowResult AppWindowControl::hide_auxiliary_window(const std::string& label) const {
    return desktop::hide_auxiliary_window(m_app, label);
}

std::shared_ptr<void> AppCommandHost::state_erased(std::type_index type) const {
    return m_app.state_erased(type);
}

std::shared_ptr<const WindowControl> AppCommandHost::windows() const {
    // Each call builds a new object with its own copy of the handle, so the result does not depend
    // on this host staying alive.
    return std::make_shared<AppWindowControl>(m_app);
}

tl::expected<std::filesystem::path, std::string> AppCommandHost::app_data_dir() const {
    auto dir = m_app.app_data_dir();
    if (!dir) {
        return tl::unexpected(dir.error().message);
    }
    return std::move(*dir);
}

bool AppCommandHost::request_exit(int code) const {
    // The shell's error text is lost here; false says only that the request failed.
    return m_app.request_exit(code).has_value();
}

void AppCommandHost::exit_now(int code) const {
    // std::exit runs static destructors and exit handlers but does not unwind the stack, so locals
    // of the callers are not destroyed.
    std::exit(code);
}

bool AppCommandHost::spawn_blocking(std::function<void()> task) const {
    return m_app.spawn_blocking(std::move(task)).has_value();
}

} // namespace quenfold::desktop
