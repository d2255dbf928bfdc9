/*
 * Works out where the tray panel goes and whether a loss of focus should hide it. Placement picks
 * the monitor edge nearest to the anchor, sets the panel a margin inside the work area on that
 * side, centres it on the anchor along the other axis, then clamps and rounds. The hiding decision
 * compares the clock with the time that mark_shown stored under a lock, so mark_shown has to run
 * at each showing for the grace time to count.
 */
#include "tray_placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quenfold::desktop {

namespace {

// Halves away from zero, then saturating into 32 bits; NaN gives 0.
std::int32_t to_pixel(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    const double rounded = std::round(value);
    // The limits are compared as doubles before the cast, because converting an out-of-range
    // double to an integer is undefined behaviour.
    if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(rounded);
}

// A range whose upper bound is not above its lower bound collapses to the lower bound.
double clamp_or_low(double value, double low, double high) {
    // std::clamp requires low <= high. With a work area 300 wide at 0, a panel 390 wide and a
    // margin of 10, the range is 10 to -100, so the result is 10 and the panel's near side stays
    // in view.
    if (!(high > low)) {
        return low;
    }
    return std::clamp(value, low, high);
}

} // namespace

PanelEdge nearest_panel_edge(double x, double y, const PlacementMonitor& monitor) {
    // Widening to double first keeps the sums of position and size below from overflowing 32 bits.
    const double mx = monitor.x;
    const double my = monitor.y;
    const double left = std::abs(x - mx);
    const double right = std::abs(mx + static_cast<double>(monitor.width) - x);
    const double top = std::abs(y - my);
    const double bottom = std::abs(my + static_cast<double>(monitor.height) - y);

    PanelEdge edge = PanelEdge::Top;
    double best = top;
    if (right < best) {
        edge = PanelEdge::Right;
        best = right;
    }
    if (bottom < best) {
        edge = PanelEdge::Bottom;
        best = bottom;
    }
    if (left < best) {
        edge = PanelEdge::Left;
    }
    return edge;
}

PanelPosition place_tray_panel(double x, double y, std::uint32_t panel_width,
                               std::uint32_t panel_height, const PlacementMonitor& monitor) {
    const double w = panel_width;
    const double h = panel_height;
    const double ax = monitor.work_x;
    const double ay = monitor.work_y;
    const double aw = monitor.work_width;
    const double ah = monitor.work_height;
    const double m = 10.0 * monitor.scale_factor;

    double px = 0;
    double py = 0;
    // The edge comes from the full monitor, while the offsets use the work area, so an anchor
    // inside a desktop bar still puts the panel beside that bar.
    switch (nearest_panel_edge(x, y, monitor)) {
    case PanelEdge::Top:
        px = x - w / 2;
        py = ay + m;
        break;
    case PanelEdge::Right:
        px = ax + aw - w - m;
        py = y - h / 2;
        break;
    case PanelEdge::Bottom:
        px = x - w / 2;
        py = ay + ah - h - m;
        break;
    case PanelEdge::Left:
        px = ax + m;
        py = y - h / 2;
        break;
    }
    // For a monitor of 1920 by 1080 with a work area starting at y 32, scale 1, a panel 390 wide
    // and an anchor at (1900, 10), the top edge wins with distance 10 against 20. px is 1705,
    // clamped to 1920 - 390 - 10 = 1520, and py is 42.
    px = clamp_or_low(px, ax + m, ax + aw - w - m);
    py = clamp_or_low(py, ay + m, ay + ah - h - m);
    return {to_pixel(px), to_pixel(py)};
}

double tray_panel_height(double requested) {
    // Infinity gives the minimum as well, not the maximum that a plain clamp would give.
    if (!std::isfinite(requested)) {
        return k_tray_panel_min_height;
    }
    return std::clamp(requested, k_tray_panel_min_height, k_tray_panel_max_height);
}

void TrayPanelState::mark_shown() {
    const auto now = m_clock.monotonic_now();
    m_shown_at.with([&](auto& shown_at) { shown_at = now; });
}

bool TrayPanelState::should_hide_on_focus_loss() {
    const auto now = m_clock.monotonic_now();
    const auto hide = m_shown_at.with([&](const auto& shown_at) {
        // The bound is inclusive: 349 ms after showing the panel stays, at exactly 350 ms it
        // hides.
        return !shown_at.has_value() || now - *shown_at >= k_tray_focus_grace;
    });
    return hide.value_or(true);
}

} // namespace quenfold::desktop
