/*
 * Turns the JSON badge argument of a command into a TrayBadgeImage and prepares the texts that go
 * with the tray icon. parse_tray_badge picks an object or an array reader by the shape of the
 * value; both use the same number readers and stop at the first failure, whose text
 * read_tray_badge_arg wraps with the command name. Parsing checks types and integer ranges but
 * does not compare the byte count with the sides. That is left to check_tray_badge, which has to
 * pass before the pixels are handed to a toolkit.
 */
#include "tray_badge.hpp"

#include "window_texts.hpp"

#include <quenfold/common/result.hpp>
#include <quenfold/common/utf8.hpp>

#include <algorithm>
#include <limits>

namespace quenfold::desktop {

namespace {

using Cause = tl::unexpected<std::string>;

// An unsigned whole number no larger than `max`, worded like the JSON reader for `type_name`.
tl::expected<std::uint64_t, std::string>
read_unsigned(const nlohmann::json& value, std::uint64_t max, std::string_view type_name) {
    // The JSON library also reports unsigned values as integers, so this test comes first.
    // Otherwise a value above the signed 64-bit maximum would be read through std::int64_t and
    // lose its meaning.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > max) {
            return Cause("invalid value: integer `" + std::to_string(n) + "`, expected " +
                         std::string(type_name));
        }
        return n;
    }
    // Reached by integers stored as signed, such as parsed negatives. The sign is tested before
    // the cast, because -1 would become 18446744073709551615; a negative is thus refused whatever
    // `max` is.
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < 0 || static_cast<std::uint64_t>(n) > max) {
            return Cause("invalid value: integer `" + std::to_string(n) + "`, expected " +
                         std::string(type_name));
        }
        return static_cast<std::uint64_t>(n);
    }
    // Floating-point numbers end here too, even whole ones such as 3.0, along with strings,
    // booleans and null.
    return Cause(describe_type_mismatch(value, type_name));
}

tl::expected<std::vector<std::uint8_t>, std::string> read_rgba(const nlohmann::json& value) {
    if (!value.is_array()) {
        return Cause(describe_type_mismatch(value, "a sequence"));
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(value.size());
    for (const auto& element : value) {
        // An element of 256 ends the whole read with "invalid value: integer `256`, expected u8",
        // and the bytes gathered so far are dropped.
        auto byte = read_unsigned(element, std::numeric_limits<std::uint8_t>::max(), "u8");
        if (!byte) {
            return Cause(std::move(byte.error()));
        }
        bytes.push_back(static_cast<std::uint8_t>(*byte));
    }
    return bytes;
}

tl::expected<std::uint32_t, std::string> read_side(const nlohmann::json& value) {
    // The bound passed here makes the narrowing in the map lossless; an error skips the map and
    // goes through unchanged.
    return read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32")
        .map([](std::uint64_t n) { return static_cast<std::uint32_t>(n); });
}

tl::expected<TrayBadgeImage, std::string> from_array(const nlohmann::json& value) {
    constexpr std::string_view k_expected = "struct TrayBadgeImage with 3 elements";
    const auto length = value.size();
    TrayBadgeImage badge;
    // Elements are read in order, so a bad element is reported before a short array.
    if (length < 1) {
        return Cause("invalid length 0, expected " + std::string(k_expected));
    }
    auto rgba = read_rgba(value[0]);
    if (!rgba) {
        return Cause(std::move(rgba.error()));
    }
    badge.rgba = std::move(*rgba);
    if (length < 2) {
        return Cause("invalid length 1, expected " + std::string(k_expected));
    }
    auto width = read_side(value[1]);
    if (!width) {
        return Cause(std::move(width.error()));
    }
    badge.width = *width;
    if (length < 3) {
        return Cause("invalid length 2, expected " + std::string(k_expected));
    }
    auto height = read_side(value[2]);
    if (!height) {
        return Cause(std::move(height.error()));
    }
    badge.height = *height;
    // Surplus elements are counted only after the first three have been read, so [[], 1, 1, 0]
    // gives "invalid length 4, expected fewer elements in array", while a bad width in the same
    // array would be reported instead.
    if (length > 3) {
        return Cause("invalid length " + std::to_string(length) +
                     ", expected fewer elements in array");
    }
    return badge;
}

tl::expected<TrayBadgeImage, std::string> from_object(const nlohmann::json& value) {
    // Optionals tell an absent member from a zero one: a width of 0 counts as present here and is
    // refused later by check_tray_badge.
    std::optional<std::vector<std::uint8_t>> rgba;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    // Members in key order, as the reader meets them; unknown ones are skipped.
    for (const auto& [key, member] : value.items()) {
        if (key == "rgba") {
            auto bytes = read_rgba(member);
            if (!bytes) {
                return Cause(std::move(bytes.error()));
            }
            rgba = std::move(*bytes);
        } else if (key == "width" || key == "height") {
            auto side = read_side(member);
            if (!side) {
                return Cause(std::move(side.error()));
            }
            (key == "width" ? width : height) = *side;
        }
    }
    // Absent members are looked for once the present ones have been read. An empty object gives
    // "missing field `rgba`", but {"width": -1} gives the error for the value -1.
    if (!rgba) {
        return Cause("missing field `rgba`");
    }
    if (!width) {
        return Cause("missing field `width`");
    }
    if (!height) {
        return Cause("missing field `height`");
    }
    return TrayBadgeImage{std::move(*rgba), *width, *height};
}

} // namespace

tl::expected<TrayBadgeImage, std::string> parse_tray_badge(const nlohmann::json& value) {
    if (value.is_object()) {
        return from_object(value);
    }
    if (value.is_array()) {
        return from_array(value);
    }
    return Cause(describe_type_mismatch(value, "struct TrayBadgeImage"));
}

ArgResult<std::optional<TrayBadgeImage>> read_tray_badge_arg(const CommandCall& call) {
    QF_TRY_ASSIGN(const auto value, ArgReader(call).optional_value("badge"));
    // Null has to be answered before parsing, since parse_tray_badge would reject it as a type
    // mismatch.
    if (value.is_null()) {
        return std::nullopt;
    }
    auto badge = parse_tray_badge(value);
    if (!badge) {
        // For a command named `x` and a badge without a width, the text reads: invalid args
        // `badge` for command `x`: missing field `width`.
        return tl::unexpected("invalid args `badge` for command `" + call.command +
                              "`: " + badge.error());
    }
    return std::optional<TrayBadgeImage>(std::move(*badge));
}

std::optional<std::string> check_tray_badge(const TrayBadgeImage& badge) {
    // The sides are bounded before they are multiplied, so the product below is at most 256 * 256
    // * 4 = 262144 bytes.
    if (badge.width == 0 || badge.width > k_tray_badge_max_side || badge.height == 0 ||
        badge.height > k_tray_badge_max_side) {
        return "Tray badge dimensions must be between 1 and 256 pixels.";
    }
    // Four bytes a pixel: a badge of 16 by 16 needs exactly 1024 bytes, and both a shorter and a
    // longer buffer are refused.
    const std::size_t expected = std::size_t{badge.width} * badge.height * 4;
    if (badge.rgba.size() != expected) {
        return "Tray badge contains " + std::to_string(badge.rgba.size()) +
               " RGBA bytes; expected " + std::to_string(expected) + ".";
    }
    return std::nullopt;
}

std::string status_icon_tooltip(std::string_view tooltip) {
    const auto trimmed = common::trim_white_space(tooltip);
    return std::string(trimmed.empty() ? k_tray_default_text : trimmed);
}

std::optional<std::string> tray_indicator_label(const std::optional<std::string>& title) {
    if (!title) {
        return std::nullopt;
    }
    const auto trimmed = common::trim_white_space(*title);
    // A blank title has no default text, unlike a blank tooltip, which becomes
    // k_tray_default_text.
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

std::string to_gtk_text(std::string_view text) {
    std::string copy(text);
    // One byte replaces one byte, so the length stays the same and a caller's c_str() reaches the
    // end of the text.
    std::replace(copy.begin(), copy.end(), '\0', ' ');
    return copy;
}

} // namespace quenfold::desktop
