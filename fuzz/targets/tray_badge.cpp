// The badge the tray page sends with its status, in either of its two forms. A badge that reads
// holds exactly the values sent, reads the same from the other form, and passes the size check
// only when its bytes fill its sides.

#include <quenfold/common/json.hpp>

#include "fuzz_support.hpp"
#include "tray_badge.hpp"

using namespace quenfold;

namespace {

bool same(const desktop::TrayBadgeImage& a, const desktop::TrayBadgeImage& b) {
    return a.rgba == b.rgba && a.width == b.width && a.height == b.height;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = common::parse_json(fuzz::as_text(data, size));
    if (!value) {
        return 0;
    }
    desktop::CommandCall call;
    call.command = "tray_update";
    call.args = nlohmann::json{{"badge", *value}};
    const auto arg = desktop::read_tray_badge_arg(call);
    if (value->is_null()) {
        // No badge at all.
        if (!arg || arg->has_value()) {
            std::abort();
        }
        return 0;
    }
    const auto badge = desktop::parse_tray_badge(*value);
    if (!badge) {
        if (arg ||
            arg.error() != "invalid args `badge` for command `tray_update`: " + badge.error()) {
            std::abort();
        }
        return 0;
    }
    if (!arg || !arg->has_value() || !same(**arg, *badge)) {
        std::abort();
    }
    const auto& rgba = value->is_object() ? value->at("rgba") : value->at(0);
    if (rgba.size() != badge->rgba.size()) {
        std::abort();
    }
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        if (rgba[i] != badge->rgba[i]) {
            std::abort();
        }
    }
    const nlohmann::json other =
        value->is_object() ? nlohmann::json::array({badge->rgba, badge->width, badge->height})
                           : nlohmann::json{{"rgba", badge->rgba},
                                            {"width", badge->width},
                                            {"height", badge->height}};
    const auto again = desktop::parse_tray_badge(other);
    if (!again || !same(*again, *badge)) {
        std::abort();
    }
    const bool fits = badge->width >= 1 && badge->width <= desktop::k_tray_badge_max_side &&
                      badge->height >= 1 && badge->height <= desktop::k_tray_badge_max_side &&
                      badge->rgba.size() == std::size_t{badge->width} * badge->height * 4;
    if (desktop::check_tray_badge(*badge).has_value() == fits) {
        std::abort();
    }
    return 0;
}
