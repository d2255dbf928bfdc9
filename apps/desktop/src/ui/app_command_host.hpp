/*
 * Declares the two adapters that put the application handle behind the WindowControl and
 * CommandHost interfaces, so commands can work without naming the window shell. A command starts
 * from the host and asks it for the window control when it needs a window or the tray. The methods
 * are const because they act through the handle and change no member.
 */
#pragma once

#include <memory>
#include <string>

#include <quenfold/webshell/app.hpp>

#include "command_host.hpp"
#include "window_control.hpp"

// The program's windows and tray as the commands reach them, over the application handle.
namespace quenfold::desktop {

// Window and tray operations for commands; a failure comes back as the text in WindowResult.
class AppWindowControl final : public WindowControl {
  public:
    explicit AppWindowControl(webshell::AppHandle app) : m_app(std::move(app)) {}

    // The badge is taken by value so that its pixel buffer can be moved on towards the tray.
    [[nodiscard]] WindowResult
    update_tray_indicator(const std::string& tooltip, std::optional<TrayBadgeImage> badge,
                          const std::optional<std::string>& title) const override;
    [[nodiscard]] WindowResult resize_tray_panel(double height) const override;
    [[nodiscard]] WindowResult show_settings() const override;
    [[nodiscard]] WindowResult set_settings_title(const std::string& title) const override;
    [[nodiscard]] WindowResult
    show_token_history(const std::optional<std::string>& provider_id,
                       const std::optional<std::string>& instance_id) const override;
    [[nodiscard]] WindowResult start_history_window_drag() const override;
    [[nodiscard]] WindowResult hide_auxiliary_window(const std::string& label) const override;

  private:
    webshell::AppHandle m_app;
};

// The command host of a call from a page: the application's managed states, windows, blocking
// pool and event loop.
class AppCommandHost final : public CommandHost {
  public:
    explicit AppCommandHost(webshell::AppHandle app) : m_app(std::move(app)) {}

    // The type is erased, so the caller has to cast the pointer back to the type whose index it
    // passed.
    std::shared_ptr<void> state_erased(std::type_index type) const override;
    std::shared_ptr<const WindowControl> windows() const override;
    [[nodiscard]] tl::expected<std::filesystem::path, std::string> app_data_dir() const override;
    bool request_exit(int code) const override;
    // Control does not come back from this call, unlike request_exit, which returns whether the
    // request was accepted.
    [[noreturn]] void exit_now(int code) const override;
    bool spawn_blocking(std::function<void()> task) const override;

  private:
    webshell::AppHandle m_app;
};

} // namespace quenfold::desktop
