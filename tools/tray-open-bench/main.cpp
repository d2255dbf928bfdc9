// Prints how long the tray panel takes from a click on the tray icon to a frame of the panel's
// page with the agents' cards. The application is built as the program builds it, with its real
// engine fed by fake agents, under a window manager and a system tray on the current (private)
// display; xdotool clicks the icon. Run it through tray-open-bench.sh.
//
//   tray-open-bench [clicks]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include <quenfold/testing/temp_dir.hpp>
#include <quenfold/webshell/app.hpp>
#include <quenfold/webshell/testing/gui.hpp>

#include "desktop_session.hpp"
#include "diagnostic_log.hpp"
#include "fake_agents.hpp"
#include "linux_tray.hpp"
#include "ui_main.hpp"

namespace qd = quenfold::desktop;
namespace ws = quenfold::webshell;
using ws::testing::evaluate;
using ws::testing::run_for;
using ws::testing::run_until;
using namespace std::chrono_literals;

namespace {

constexpr auto k_wait = 30s;

// Arms the page: at the first frame that shows two cards in a visible document, the wall-clock
// time in milliseconds goes to window.__painted. The timer after the frame callback runs once
// that frame's drawing is done.
const char* k_arm = R"((() => {
  window.__painted = null;
  const check = () => {
    if (!document.hidden && document.querySelectorAll('#agent-cards .agent-card').length >= 2) {
      setTimeout(() => { window.__painted = performance.timeOrigin + performance.now(); }, 0);
    } else {
      requestAnimationFrame(check);
    }
  };
  requestAnimationFrame(check);
  return true;
})())";

double now_ms() {
    return static_cast<double>(g_get_real_time()) / 1000.0;
}

int fail(const char* what) {
    std::fprintf(stderr, "tray-open-bench: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    const int clicks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    if (std::getenv("DISPLAY") == nullptr || !gtk_init_check(nullptr, nullptr)) {
        return fail("no X display (run tray-open-bench.sh)");
    }
    qd::testing::DesktopSession session;
    if (!session.start(k_wait)) {
        return fail("openbox or trayer did not start");
    }
    quenfold::testing::TempDir home;
    qd::testing::FakeAgents agents(home.path());
    auto logger = std::make_shared<qd::DiagnosticLogger>(
        qd::resolve_log_location(quenfold::common::Environment::current()));
    auto app = qd::build_desktop_app(logger);
    if (!app) {
        return fail(app.error().c_str());
    }
    const auto panel = *app->handle().get_window("tray-panel");
    const auto page_ready = [&] {
        auto page = evaluate(panel, "document.documentElement.dataset.page || null");
        return page && page->is_string();
    };
    if (!run_until(page_ready, k_wait)) {
        return fail("the panel's page did not load");
    }
    const auto centre = qd::testing::DesktopSession::settled_icon_centre(qd::status_icon(), k_wait);
    if (!centre) {
        return fail("the tray icon did not settle in the tray");
    }
    // A person clicks some moments after start-up: by then the hidden panel has drawn the cards
    // its start-up read brought (a click before that waits for the agents' first collection).
    const auto cards_drawn = [&] {
        auto count =
            evaluate(panel, "document.querySelectorAll('#agent-cards .agent-card').length");
        return count && count->is_number() && count->get<int>() >= 2;
    };
    const double loaded = now_ms();
    if (!run_until(cards_drawn, k_wait)) {
        return fail("the hidden panel never drew its cards");
    }
    std::printf("start-up: the hidden panel drew its cards %.0f ms after its page loaded\n",
                now_ms() - loaded);
    run_for(2s);

    // The moment the program's own activation handler ran: the status icon's "activate".
    double activated = 0;
    g_signal_connect_data(
        qd::status_icon(), "activate",
        G_CALLBACK(+[](GtkStatusIcon*, gpointer data) { *static_cast<double*>(data) = now_ms(); }),
        &activated, nullptr, G_CONNECT_AFTER);

    std::vector<double> figures;
    for (int i = 0; i < clicks; ++i) {
        evaluate(panel, k_arm);
        activated = 0;
        if (!qd::testing::DesktopSession::click_at(centre->first, centre->second, k_wait)) {
            return fail("xdotool failed");
        }
        std::optional<double> painted;
        run_until(
            [&] {
                auto value = evaluate(panel, "window.__painted");
                if (value && value->is_number()) {
                    painted = value->get<double>();
                }
                return painted.has_value();
            },
            k_wait);
        if (!painted || activated == 0) {
            return fail("the panel never showed its cards");
        }
        figures.push_back(*painted - activated);
        std::printf("click %2d: %6.1f ms%s\n", i + 1, figures.back(),
                    i == 0 ? " (the panel's first showing)" : "");
        std::fflush(stdout);
        // Closed again by a second click, then a pause as between two real uses.
        run_for(600ms);
        if (!qd::testing::DesktopSession::click_at(centre->first, centre->second, k_wait) ||
            !run_until([&] { return !panel.is_visible().value_or(true); }, k_wait)) {
            return fail("the panel did not close");
        }
        run_for(1s);
    }
    std::vector<double> sorted = figures;
    std::sort(sorted.begin(), sorted.end());
    std::printf("tray click to panel painted with its cards, %zu clicks: median %.1f ms, "
                "max %.1f ms (target under 100 ms)\n",
                sorted.size(), sorted[sorted.size() / 2], sorted.back());
    return 0;
}
