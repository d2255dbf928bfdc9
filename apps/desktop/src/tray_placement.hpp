#pragma once

#include "poison_lock.hpp"

#include <quenfold/common/clock.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

// Where the tray panel goes and when it hides: plain arithmetic, no toolkit.
namespace quenfold::desktop {

inline constexpr double k_tray_panel_width = 390;
inline constexpr double k_tray_panel_min_height = 238;
inline constexpr double k_tray_panel_max_height = 640;
// A focus loss this soon after showing is the click that opened the panel, not the user leaving.
inline constexpr std::chrono::nanoseconds k_tray_focus_grace = std::chrono::milliseconds(350);

// A monitor as the window shell reports it, physical pixels.
struct PlacementMonitor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t work_x = 0;
    std::int32_t work_y = 0;
    std::uint32_t work_width = 0;
    std::uint32_t work_height = 0;
    double scale_factor = 1.0;
};

enum class PanelEdge { Top, Right, Bottom, Left };

struct PanelPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const PanelPosition&, const PanelPosition&) = default;
};

// The monitor edge nearest to the anchor; ties go to top, then right, then bottom.
PanelEdge nearest_panel_edge(double x, double y, const PlacementMonitor& monitor);

// The panel's top-left corner, in physical pixels, for a panel of the given outer size placed
// against the monitor edge nearest to the anchor (x, y), inside the work area and a margin of
// 10 scaled pixels.
PanelPosition place_tray_panel(double x, double y, std::uint32_t panel_width,
                               std::uint32_t panel_height, const PlacementMonitor& monitor);

// The logical height `resize_tray_panel` sets: the request clamped to 238..640, 238 when it is
// not a finite number.
double tray_panel_height(double requested);

// When the tray panel was last shown. Any thread.
class TrayPanelState {
  public:
    explicit TrayPanelState(const common::Clock& clock = common::system_clock()) : m_clock(clock) {}

    // Records that the panel is being shown now; skipped when the lock is poisoned.
    void mark_shown();

    // Whether a focus loss now should hide the panel: yes when it was never shown or its lock is
    // poisoned, no within the grace time after the last showing.
    bool should_hide_on_focus_loss();

    PoisonMutex<std::optional<std::chrono::steady_clock::time_point>>& shown_at() {
        return m_shown_at;
    }

  private:
    const common::Clock& m_clock;
    PoisonMutex<std::optional<std::chrono::steady_clock::time_point>> m_shown_at;
};

} // namespace quenfold::desktop
