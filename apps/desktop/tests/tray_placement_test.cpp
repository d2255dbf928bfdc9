/*
 * Tests where the tray panel opens, how tall it may become and when losing focus should hide it.
 * Placement is a pure calculation: the nearest monitor edge is chosen from the click point, then
 * the panel is centred on the click and kept inside the work area with a margin. The hiding rule
 * depends on the time since the panel was last shown, so those tests drive a fake clock by hand.
 * State and clock are created together, and the state reads the clock the test advances.
 */
#include "tray_placement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace qd = quenfold::desktop;
using namespace std::chrono_literals;

namespace {

// 1920 x 1080 at the origin with a 40-pixel panel at the bottom.
constexpr qd::PlacementMonitor k_monitor{0, 0, 1920, 1080, 0, 0, 1920, 1040, 1.0};

// Monotonic time moves only through advance, so the tests can hit the grace limit to the
// nanosecond without sleeping. Wall time stays at the epoch.
class FakeClock final : public quenfold::common::Clock {
  public:
    std::chrono::system_clock::time_point wall_now() const override { return {}; }
    std::chrono::steady_clock::time_point monotonic_now() const override { return m_now; }
    void advance(std::chrono::nanoseconds by) { m_now += by; }

  private:
    std::chrono::steady_clock::time_point m_now{std::chrono::hours(1)};
};

} // namespace

TEST(TrayPlacement, PlacesAgainstTheNearestEdgeInsideTheWorkArea) {
    using E = qd::PanelEdge;
    const qd::PlacementMonitor full{0, 0, 1920, 1080, 0, 0, 1920, 1080, 1.0};
    // Lies left of the main monitor, so its x coordinates are negative.
    const qd::PlacementMonitor west{-1920, 0, 1920, 1080, -1920, 0, 1920, 1040, 1.0};
    const qd::PlacementMonitor hidpi{0, 0, 3840, 2160, 0, 0, 3840, 2080, 2.0};
    struct Case {
        const char* name;
        double x, y;
        std::uint32_t w, h;
        const qd::PlacementMonitor* monitor;
        E edge;
        qd::PanelPosition expected;
    };
    const auto* m = &k_monitor;
    // Edge distance is measured to the monitor, not the work area: at (1880, 1040) right and
    // bottom are both 40 away. Ties go to top, then right, then bottom, then left. For a bottom
    // edge y is 1040 - 320 - 10 = 710; for a left edge it is 500 - 160 = 340. In the rounding
    // cases 1000.5 - 195 = 805.5 becomes 806, and -1000.5 - 195 = -1195.5 becomes -1196.
    const Case cases[] = {
        // Bottom edge 10 away; x 1705 is clamped to 1920 - 390 - 10.
        {"bottom corner", 1900, 1070, 390, 320, m, E::Bottom, {1520, 710}},
        // Top and right both 20 away: top wins.
        {"top = right", 1900, 20, 390, 320, m, E::Top, {1520, 10}},
        {"top", 960, 5, 390, 320, m, E::Top, {765, 10}},
        {"left", 5, 500, 390, 320, m, E::Left, {10, 340}},
        {"right", 1915, 500, 390, 320, m, E::Right, {1520, 340}},
        {"right = bottom", 1880, 1040, 390, 320, m, E::Right, {1520, 710}},
        {"bottom = left", 30, 1050, 390, 320, m, E::Bottom, {10, 710}},
        {"top = bottom", 960, 540, 390, 320, &full, E::Top, {765, 10}},
        // Scale 2: the margin is 20 physical pixels.
        {"scale two", 3800, 2150, 780, 640, &hidpi, E::Bottom, {3040, 1420}},
        // Taller than the work area less both margins: pinned to ay + m.
        {"too tall", 1900, 1070, 390, 1030, m, E::Bottom, {1520, 10}},
        {"too big", 1900, 1070, 2000, 2000, m, E::Bottom, {10, 10}},
        // Halves round away from zero, also below zero.
        {"round up", 1000.5, 3, 390, 320, m, E::Top, {806, 10}},
        {"round negative", -1000.5, 20, 390, 320, &west, E::Top, {-1196, 10}},
        {"odd width", 960, 5, 391, 320, m, E::Top, {765, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qd::nearest_panel_edge(c.x, c.y, *c.monitor), c.edge);
        EXPECT_EQ(qd::place_tray_panel(c.x, c.y, c.w, c.h, *c.monitor), c.expected);
    }
}

TEST(TrayPlacement, ResizeHeightIsClamped) {
    struct Case {
        double requested;
        double height;
    };
    // Finite heights are held between 238 and 640, and fractions inside that range survive. Values
    // that are not finite give the minimum, even positive infinity, which an ordinary clamp would
    // turn into 640.
    const Case cases[] = {
        {100, 238},
        {1000, 640},
        {300.4, 300.4},
        {238, 238},
        {640, 640},
        {-5, 238},
        {std::nan(""), 238},
        {std::numeric_limits<double>::infinity(), 238},
        {-std::numeric_limits<double>::infinity(), 238},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qd::tray_panel_height(c.requested), c.height) << c.requested;
    }
    EXPECT_EQ(qd::k_tray_panel_width, 390);
}

TEST(TrayPanelState, FocusLossWithinTheGraceTimeKeepsThePanel) {
    FakeClock clock;
    qd::TrayPanelState state(clock);
    // Never shown: hide.
    EXPECT_TRUE(state.should_hide_on_focus_loss());

    state.mark_shown();
    clock.advance(200ms);
    EXPECT_FALSE(state.should_hide_on_focus_loss());
    // Together with the 200 ms above this is one nanosecond short of 350 ms, the last moment at
    // which the panel stays.
    clock.advance(149ms + 999999ns);
    EXPECT_FALSE(state.should_hide_on_focus_loss());
    clock.advance(1ns); // exactly 350 ms
    EXPECT_TRUE(state.should_hide_on_focus_loss());

    // A new showing restarts the grace time.
    state.mark_shown();
    EXPECT_FALSE(state.should_hide_on_focus_loss());
    clock.advance(2s);
    EXPECT_TRUE(state.should_hide_on_focus_loss());
}

TEST(TrayPanelState, PoisonedLockHidesAndShowingStillWorks) {
    FakeClock clock;
    qd::TrayPanelState state(clock);
    state.mark_shown();
    // An exception thrown while the callback holds the lock poisons it, and the exception still
    // reaches the caller.
    EXPECT_THROW(state.shown_at().with([](auto&) { throw std::runtime_error("holder failed"); }),
                 std::runtime_error);
    state.mark_shown(); // skipped, not thrown
    // The clock has not moved since mark_shown, so a working state would answer false here. Once
    // poisoned, the answer is to hide, so the panel cannot get stuck open.
    EXPECT_TRUE(state.should_hide_on_focus_loss());
}
