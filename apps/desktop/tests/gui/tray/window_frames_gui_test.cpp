// The transparent windows of the whole application, fed by fake agents, under a window manager
// and a compositing manager: what a page no longer shows leaves the window's pixels, and its
// translucent surfaces keep their own colour however often they are drawn.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <quenfold/testing/temp_dir.hpp>
#include <quenfold/webshell/app.hpp>
#include <quenfold/webshell/testing/gui.hpp>

#include "../gui_support.hpp"
#include "diagnostic_log.hpp"
#include "fake_agents.hpp"
#include "linux_tray.hpp"
#include "program_fixture.hpp"
#include "ui_main.hpp"
#include "window_pictures.hpp"

namespace qd = quenfold::desktop;
namespace ws = quenfold::webshell;
using nlohmann::json;
using qd::testing::Picture;
using ws::testing::evaluate;
using ws::testing::run_until;
using namespace std::chrono_literals;

namespace {

// Two tests drive the live pages by script and then judge the pixels of their windows. Each waits
// for its page and for the expected rows or cards, opens the window, and finds the GTK toplevel by
// its page's address, since the pixels are read through GTK. Page script measures where to look,
// in device pixels, and the picture helpers poll until the colours there agree. The 30 seconds
// limit each wait separately, and a wait ends as soon as its condition holds.
constexpr auto k_wait = 30s;

class WindowFramesGuiTest : public qd::testing::ProgramOnDesktopTest {
  protected:
    WindowFramesGuiTest() : ProgramOnDesktopTest(true) {}

    // The script must yield a JSON boolean: a missing result or another type counts as not yet,
    // and the type is tested first because get<bool>() throws on a mismatch.
    static bool holds(const ws::Window& w, const std::string& script) {
        return run_until(
            [&] {
                const auto value = evaluate(w, script);
                return value && value->is_boolean() && value->get<bool>();
            },
            k_wait);
    }
};

TEST_F(WindowFramesGuiTest, HistoryViewsLeaveNothingOfTheViewBeforeThem) {
    const auto panel = window("tray-panel");
    const auto history = window("token-history");
    ASSERT_TRUE(qd::testing::page_ready(panel, k_wait));
    ASSERT_TRUE(qd::testing::page_ready(history, k_wait));
    evaluate(panel, "window.__QUENFOLD__.invoke('show_token_history', {providerId: 'codex'}); 0");
    ASSERT_TRUE(run_until([&] { return history.is_visible().value_or(false); }, k_wait));
    // Without the seven filled rows, the later switches would have no table to leave behind.
    ASSERT_TRUE(holds(
        history, "document.querySelectorAll('#history-detail .week-row[data-day]').length === 7"));
    GtkWindow* shown = qd::testing::toplevel_showing("history.html");
    ASSERT_NE(shown, nullptr);

    // The box is measured anew for each picture because its top follows the current view's height.
    // A failed measurement becomes JSON null, which is reported as "no box" and retried, not
    // passed.
    const auto empty_below_view = [&](const Picture& picture) {
        return qd::testing::unlike_in_box(
            picture, evaluate(history, qd::testing::k_history_empty_box).value_or(json()));
    };
    // The week's table reaches further down than either month view: after the switches from the
    // week, the part of the pane below the month view held the table's rows a frame earlier.
    struct Step {
        const char* view;
        const char* control;
    };
    // Order matters, as each step starts from the view before it. The last clicks only the month
    // control and still expects the trend, chosen two steps earlier.
    const Step steps[] = {{"week", nullptr},
                          {"month calendar", "[data-mode=\"month\"]"},
                          {"month trend", "[data-detail=\"trend\"]"},
                          {"week again", "[data-mode=\"week\"]"},
                          {"month trend after the week", "[data-mode=\"month\"]"}};
    for (const auto& step : steps) {
        if (step.control != nullptr) {
            evaluate(history,
                     "document.querySelector(" + json(step.control).dump() + ").click(); 0");
        }
        const auto [picture, failure] =
            qd::testing::wait_for_picture(shown, empty_below_view, k_wait);
        // A leftover that clears within k_wait passes; only one that stays fails, and the
        // remaining steps still run.
        EXPECT_TRUE(picture) << step.view << ": " << failure;
    }
}

TEST_F(WindowFramesGuiTest, TrayPanelSurfaceHasOneColourAroundAndBetweenItsCards) {
    const auto panel = window("tray-panel");
    ASSERT_TRUE(qd::testing::page_ready(panel, k_wait));
    ASSERT_TRUE(holds(panel, "document.querySelectorAll('#agent-cards .agent-card').length === 2"));
    const auto centre = qd::testing::DesktopSession::settled_icon_centre(qd::status_icon(), k_wait);
    ASSERT_TRUE(centre) << "the tray icon never settled in the tray";
    ASSERT_TRUE(qd::testing::DesktopSession::click_at(centre->first, centre->second, k_wait));
    ASSERT_TRUE(run_until([&] { return panel.is_visible().value_or(false); }, k_wait));
    GtkWindow* shown = qd::testing::toplevel_showing("tray.html");
    ASSERT_NE(shown, nullptr);

    // The cards are drawn again while the panel is shown.
    evaluate(panel, "document.getElementById('refresh').click(); 0");
    ASSERT_TRUE(holds(panel,
                      "!document.getElementById('refresh').classList.contains('busy') &&"
                      " document.querySelectorAll('#agent-cards .agent-card').length === 2"));
    const auto [picture, failure] = qd::testing::wait_for_picture(
        shown,
        [&](const Picture& p) -> std::optional<std::string> {
            const auto points = evaluate(panel, qd::testing::k_tray_surface_points);
            if (!points || !points->is_array()) {
                return "the panel has no two cards";
            }
            // Tolerance 1 is tighter than the default 2. A surface of alpha 230 painted twice at
            // one point would read about 252 there, far from its neighbours.
            return qd::testing::unlike_pixels(p, points->get<std::vector<std::pair<int, int>>>(),
                                              1);
        },
        k_wait);
    EXPECT_TRUE(picture) << failure;
}

} // namespace
