#pragma once

#include "ipc_args.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

// The tray badge as the tray page sends it, and the texts the tray icon is given. No toolkit.
namespace quenfold::desktop {

inline constexpr std::uint32_t k_tray_badge_max_side = 256;
inline constexpr std::string_view k_tray_default_text = "Quenfold";

// Straight RGBA, four bytes a pixel, rows from the top.
struct TrayBadgeImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Reads a badge value, either {"rgba": [...], "width": w, "height": h} or [rgba, w, h]. The
// error is the JSON reader's cause, for example "missing field `width`".
[[nodiscard]] tl::expected<TrayBadgeImage, std::string>
parse_tray_badge(const nlohmann::json& value);

// The optional `badge` argument of a call: absent or null gives none; a bad value gives the
// full invalid-args rejection text.
[[nodiscard]] ArgResult<std::optional<TrayBadgeImage>> read_tray_badge_arg(const CommandCall& call);

// The rejection text for a badge that cannot be shown, or none when it is fine.
std::optional<std::string> check_tray_badge(const TrayBadgeImage& badge);

// The status icon's tooltip: trimmed of Unicode white space, "Quenfold" when nothing is left.
std::string status_icon_tooltip(std::string_view tooltip);

// The fallback indicator's label: the trimmed title, none when absent or blank.
std::optional<std::string> tray_indicator_label(const std::optional<std::string>& title);

// A copy for GTK, which stops at the first NUL: every NUL becomes a space.
std::string to_gtk_text(std::string_view text);

} // namespace quenfold::desktop
