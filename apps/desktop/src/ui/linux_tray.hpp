#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <tl/expected.hpp>

#include <quenfold/common/env.hpp>
#include <quenfold/webshell/app.hpp>

#include "command_host.hpp"
#include "ipc_args.hpp"
#include "tray_badge.hpp"

// The one tray icon: the direct-click GTK status icon, or the shell's AppIndicator fallback.
namespace quenfold::desktop {

class DiagnosticLogger;

inline constexpr const char* k_tray_icon_id = "quenfold";

// Managed only when setup made the status icon; its presence selects the status-icon path of
// `update_tray_indicator`.
struct StatusIconState {
    webshell::AppHandle app;
};

// Creates the status icon, makes it visible and registers StatusIconState. Returns none on
// success, or the reason it could not be made. `env` tells whether there is an X display. Main
// thread.
std::optional<std::string> create_status_icon(const webshell::AppHandle& app,
                                              const common::Environment& env);

// The status icon, or nullptr when setup used the fallback. Main thread.
GtkStatusIcon* status_icon();

// Setup's tray step: the status icon, else (with a warning in the log and on standard error) the
// fallback indicator. Fails only when the fallback cannot be built. Main thread.
[[nodiscard]] tl::expected<void, std::string>
setup_tray_icon(const webshell::AppHandle& app, const std::shared_ptr<DiagnosticLogger>& logger,
                const common::Environment& env = common::Environment::current());

// Shows the badge (or the default image) with the tooltip on the status icon; does nothing when
// there is no status icon. Main thread.
void update_status_icon(const std::string& tooltip, std::optional<TrayBadgeImage> badge);

// While held, the status icon shows no tooltip (one on screen goes away) and tooltip updates
// are kept for later; releasing the hold brings the latest tooltip back. Held while the tray
// panel is shown, whose header the tooltip would cover. Main thread.
void hold_status_icon_tooltip(bool held);

// The body of `update_tray_indicator`: checks the badge and updates the kind of icon setup made.
// Null, or the rejection text. Main thread.
[[nodiscard]] BodyResult update_tray_indicator(const webshell::AppHandle& app,
                                               const std::string& tooltip,
                                               std::optional<TrayBadgeImage> badge,
                                               const std::optional<std::string>& title);

} // namespace quenfold::desktop
