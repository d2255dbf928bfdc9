#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include <quenfold/webshell/app.hpp>

// The settings and token-history windows, shown and hidden for their pages. Every function runs
// on a blocking-pool thread: each window operation waits for the main thread. Failures are the
// rejection texts of the commands.
namespace quenfold::desktop {

using WindowResult = tl::expected<void, std::string>;

// Hides the tray panel, wakes the window's page, then shows, unminimizes and focuses it.
[[nodiscard]] WindowResult show_auxiliary_window(const webshell::AppHandle& app,
                                                 const std::string& label);

[[nodiscard]] WindowResult show_settings(const webshell::AppHandle& app);

// Points the history page at the provider instance first, then shows the window.
[[nodiscard]] WindowResult show_token_history(const webshell::AppHandle& app,
                                              const std::optional<std::string>& provider_id,
                                              const std::optional<std::string>& instance_id);

[[nodiscard]] WindowResult set_settings_title(const webshell::AppHandle& app,
                                              const std::string& title);

// Only "settings" and "token-history"; a missing window counts as hidden.
[[nodiscard]] WindowResult hide_auxiliary_window(const webshell::AppHandle& app,
                                                 const std::string& label);

// Lets the window manager move the undecorated history window with the held pointer button.
[[nodiscard]] WindowResult start_history_window_drag(const webshell::AppHandle& app);

} // namespace quenfold::desktop
