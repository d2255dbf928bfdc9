#pragma once

#include <optional>
#include <string>
#include <string_view>

// Labels, scripts and texts of the tray panel and the auxiliary windows. No toolkit.
namespace quenfold::desktop {

inline constexpr std::string_view k_tray_panel_label = "tray-panel";
inline constexpr std::string_view k_settings_label = "settings";
inline constexpr std::string_view k_token_history_label = "token-history";
inline constexpr std::string_view k_default_settings_title = "Settings";

// "Quenfold window was not created: <label>".
std::string window_not_created(std::string_view label);

// The script that wakes a window's page when it is about to be shown; none for other windows.
std::optional<std::string_view> activation_script(std::string_view label);

// Points the history page at a provider instance. The ids reach the page as JSON strings, so no
// text can break out of them; an absent id takes the default ("codex", "default").
std::string history_provider_script(const std::optional<std::string>& provider_id,
                                    const std::optional<std::string>& instance_id);

// The settings window's title: trimmed, "Settings" when nothing is left.
std::string settings_window_title(std::string_view title);

// Only the two auxiliary windows may be hidden by a page.
bool is_auxiliary_label(std::string_view label);

} // namespace quenfold::desktop
