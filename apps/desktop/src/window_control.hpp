#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "command_host.hpp"
#include "tray_badge.hpp"

namespace quenfold::desktop {

using WindowResult = tl::expected<void, std::string>;

// The windows and the tray icon as the window commands reach them. The user interface implements
// it over the application handle; hosts without windows have none. Each failure is the text the
// page is rejected with.
class WindowControl {
  public:
    virtual ~WindowControl() = default;

    // Main thread. Checks the badge and updates the kind of tray icon setup made.
    [[nodiscard]] virtual WindowResult
    update_tray_indicator(const std::string& tooltip, std::optional<TrayBadgeImage> badge,
                          const std::optional<std::string>& title) const = 0;
    // The rest are called on the blocking pool and send their window work to the main thread.
    [[nodiscard]] virtual WindowResult resize_tray_panel(double height) const = 0;
    [[nodiscard]] virtual WindowResult show_settings() const = 0;
    [[nodiscard]] virtual WindowResult set_settings_title(const std::string& title) const = 0;
    [[nodiscard]] virtual WindowResult
    show_token_history(const std::optional<std::string>& provider_id,
                       const std::optional<std::string>& instance_id) const = 0;
    [[nodiscard]] virtual WindowResult start_history_window_drag() const = 0;
    [[nodiscard]] virtual WindowResult hide_auxiliary_window(const std::string& label) const = 0;
};

} // namespace quenfold::desktop
