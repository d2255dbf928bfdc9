// Pictures of the real program's windows for a person to look at, taken from the windows' own
// pixels under a window manager, a system tray and a compositing manager, with the whole
// application fed by fake agents and a loopback data endpoint that answers with an HTML error
// page:
//
//   desktop-window-shots --out DIR      (on a private display: libs/webshell/cmake/xvfb-exec.sh)
//
// The token-history window in its week view, then switched to the month calendar and the trend,
// the tray panel, and the settings window's Service Integration section with the endpoint's
// error. Fails when a picture cannot be taken or shows an earlier frame through a transparent
// window. The page screenshot script runs it after the pages' own pictures.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <httplib.h>

#include <quenfold/testing/https_server.hpp>
#include <quenfold/testing/temp_dir.hpp>
#include <quenfold/webshell/app.hpp>
#include <quenfold/webshell/testing/gui.hpp>

#include "../gui_support.hpp"
#include "desktop_session.hpp"
#include "diagnostic_log.hpp"
#include "fake_agents.hpp"
#include "linux_tray.hpp"
#include "ui_main.hpp"
#include "window_pictures.hpp"

namespace qd = quenfold::desktop;
namespace ws = quenfold::webshell;
using nlohmann::json;
using qd::testing::Picture;
using ws::testing::evaluate;
using ws::testing::run_for;
using ws::testing::run_until;
using namespace std::chrono_literals;

namespace {

// Starts a desktop session, fake agents and a failing endpoint, builds the application on top of
// them, and writes five PNG files from three of its windows. The three shot functions drive the
// pages by script, wait for each expected state, and hand the GTK window to one shared Shots
// object. That object checks the picture, saves it and remembers any failure, which becomes the
// exit code. History comes first and is opened through the tray panel's page, so that page must be
// loaded even while its window is hidden. The limit applies to each wait, not to the whole run.
constexpr auto k_wait = 60s;

// What a proxy in front of the data endpoint sends back when the service behind it is down.
std::string error_page() {
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<title>502 Bad Gateway</title>\n<style>body { font-family: sans-serif; "
                       "margin: 4em auto; max-width: 42em; } h1 { color: #b00; }</style>\n"
                       "</head>\n<body>\n<h1>502 Bad Gateway</h1>\n";
    // Runs from 1 to 6, so the paragraphs name ingest-1 to ingest-6 and the body exceeds a
    // kilobyte.
    for (int i = 1; i <= 6; ++i) {
        page += "<p>The upstream metrics service (ingest-" + std::to_string(i) +
                ".metrics.internal:4318) did not answer within 30 seconds. Retry the request "
                "later, or ask the operator of this gateway to look at the upstream pool.</p>\n";
    }
    page += "<hr><address>gateway/1.25.3 at 127.0.0.1</address>\n</body>\n</html>\n";
    return page;
}

// Collects the outcome of the whole run. The failure flag is never cleared, so a later good
// picture cannot hide an earlier failure.
class Shots {
  public:
    explicit Shots(std::filesystem::path out) : m_out(std::move(out)) {}

    // Returns false so that take() can report and leave in one statement.
    bool fail(const std::string& what) {
        std::fprintf(stderr, "desktop-window-shots: %s\n", what.c_str());
        m_failed = true;
        return false;
    }
    bool failed() const { return m_failed; }

    // The first picture that passes `check`, once the window has kept it for a moment.
    template <class Check> bool take(GtkWindow* window, const std::string& name, Check check) {
        std::string failure;
        // Each round waits for a passing picture, then compares it with a second one taken 300 ms
        // later. Any changed byte or size starts a new round, so a window caught in the middle of
        // an animation is not saved. The inner wait has the full k_wait of its own.
        const bool settled = run_until(
            [&] {
                auto [picture, problem] = qd::testing::wait_for_picture(window, check, k_wait);
                failure = problem;
                if (!picture) {
                    return false;
                }
                run_for(300ms);
                const auto again = qd::testing::take_picture(window);
                // The second picture is not checked again: being identical in its bytes, it shows
                // the same pixels that passed.
                if (!again || again->rgba != picture->rgba) {
                    return false;
                }
                m_picture = std::move(picture);
                return true;
            },
            k_wait);
        if (!settled) {
            return fail(name + ": " + failure);
        }
        const auto file = m_out / (name + ".png");
        // m_picture holds this call's picture here, because settled is true only after it was
        // stored.
        if (!qd::testing::save_png(*m_picture, file)) {
            return fail("could not write " + file.string());
        }
        std::printf("%s\n", file.c_str());
        // Flushed so that a script reading through a pipe sees each path once its file is written.
        std::fflush(stdout);
        return true;
    }

  private:
    std::filesystem::path m_out;
    std::optional<Picture> m_picture;
    bool m_failed = false;
};

bool holds(const ws::Window& w, const std::string& script) {
    return run_until(
        [&] {
            const auto value = evaluate(w, script);
            return value && value->is_boolean() && value->get<bool>();
        },
        k_wait);
}

// The element must already exist, and the script's result is dropped, so callers confirm the
// effect by a later wait or picture. dump() turns the selector into a quoted JavaScript string,
// escaping its inner quotes.
void click(const ws::Window& w, const std::string& selector) {
    evaluate(w, "document.querySelector(" + json(selector).dump() + ").click(); 0");
}

// Accepts the first picture of a mapped window; take() still requires it to stay unchanged for 300
// ms.
std::optional<std::string> no_check(const Picture&) {
    return std::nullopt;
}

void history_shots(Shots& shots, const ws::Window& panel, const ws::Window& history) {
    evaluate(panel, "window.__QUENFOLD__.invoke('show_token_history', {providerId: 'codex'}); 0");
    if (!run_until([&] { return history.is_visible().value_or(false); }, k_wait) ||
        !holds(history, "document.querySelectorAll('#history-detail .week-row[data-day]').length "
                        "=== 7")) {
        shots.fail("the token-history window did not show the week");
        return;
    }
    GtkWindow* shown = qd::testing::toplevel_showing("history.html");
    const auto empty_below_view = [&](const Picture& picture) {
        return qd::testing::unlike_in_box(
            picture, evaluate(history, qd::testing::k_history_empty_box).value_or(json()));
    };
    // The result of take() is ignored on purpose of the flow: a failure is already recorded in
    // shots, and the next view is still tried.
    shots.take(shown, "window-history-week", empty_below_view);
    click(history, "[data-mode=\"month\"]");
    shots.take(shown, "window-history-calendar", empty_below_view);
    click(history, "[data-detail=\"trend\"]");
    shots.take(shown, "window-history-trend", empty_below_view);
    (void)history.hide();
}

void tray_shot(Shots& shots, const ws::Window& panel) {
    const auto centre = qd::testing::DesktopSession::settled_icon_centre(qd::status_icon(), k_wait);
    // The order of the conditions counts: centre is tested before it is dereferenced, and the
    // cards must exist before the click opens the panel.
    if (!centre ||
        !holds(panel, "document.querySelectorAll('#agent-cards .agent-card').length === 2") ||
        !qd::testing::DesktopSession::click_at(centre->first, centre->second, k_wait) ||
        !run_until([&] { return panel.is_visible().value_or(false); }, k_wait)) {
        shots.fail("the tray panel did not open with its cards");
        return;
    }
    shots.take(qd::testing::toplevel_showing("tray.html"), "window-tray",
               [&](const Picture& p) -> std::optional<std::string> {
                   const auto points = evaluate(panel, qd::testing::k_tray_surface_points);
                   if (!points || !points->is_array()) {
                       return "the panel has no two cards";
                   }
                   // Allows a difference of 1 per channel between the three points, where
                   // unlike_pixels would otherwise allow 2.
                   return qd::testing::unlike_pixels(
                       p, points->get<std::vector<std::pair<int, int>>>(), 1);
               });
    (void)panel.hide();
}

void settings_shot(Shots& shots, const ws::Window& settings, const std::string& endpoint) {
    const std::string basic_switch =
        ".collection-switch[data-kind=\"basic\"][data-id=\"claude_code\"]";
    // The double negation turns the element or null into the boolean that holds() requires.
    if (!holds(settings, "!!document.querySelector(" + json(basic_switch).dump() + ")")) {
        shots.fail("the settings page did not list Claude Code");
        return;
    }
    evaluate(settings, "window.__QUENFOLD__.invoke('show_settings'); 0");
    // Shown on its General section; the switch to Service Integration comes after that.
    if (!run_until([&] { return settings.is_visible().value_or(false); }, k_wait)) {
        shots.fail("the settings window did not show");
        return;
    }
    // One script does all this without other page tasks running in between: section, manual mode,
    // fields, and the save click last, once the values are in place.
    evaluate(settings, "window.showQuenfoldSettingsSection('service');"
                       "document.querySelector('#entry-mode [data-mode=\"manual\"]').click();"
                       "document.getElementById('field-endpoint').value = " +
                           json(endpoint).dump() +
                           ";"
                           "document.getElementById('field-token').value = 'qf-shot-token';"
                           "document.getElementById('field-user-id').value = 'u-20418';"
                           "document.getElementById('field-user-name').value = 'Lin Wei';"
                           "document.getElementById('save-connection').click(); 0");
    // Compares the exact English text, so the page must be running in English.
    if (!holds(settings, "document.getElementById('connection-feedback').textContent === "
                         "'Connection configuration saved.'")) {
        shots.fail("the settings page did not save the connection");
        return;
    }
    // Switched on only after the save is confirmed, so that the error shown comes from the
    // endpoint just entered.
    click(settings, basic_switch);
    const std::string status = "document.getElementById('basic-status')";
    // Only the beginning is matched; what follows the colon is left to the picture.
    if (!holds(settings,
               status + ".textContent.startsWith('The Data Endpoint returned HTTP 502: ')")) {
        shots.fail("the settings page did not show the endpoint's error");
        return;
    }
    // Brings the message into the visible part of the page, since the picture holds only the
    // window's own area.
    evaluate(settings, status + ".scrollIntoView({block: 'center'}); 0");
    shots.take(qd::testing::toplevel_showing("settings.html"), "window-settings-service-error",
               no_check);
}

} // namespace

int main(int argc, char** argv) {
    std::optional<std::filesystem::path> out;
    // Stops one short of the end so that argv[i + 1] is a real value: with "--out" as the sole
    // argument the loop never runs and the usage text follows. If the option is repeated, the last
    // one wins.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--out") {
            out = argv[i + 1];
        }
    }
    if (!out) {
        std::fputs("usage: desktop-window-shots --out DIR\n", stderr);
        return 2;
    }
    std::filesystem::create_directories(*out);
    // gtk_init_check returns false where gtk_init would end the process, so the message can be
    // printed.
    if (std::getenv("DISPLAY") == nullptr || !gtk_init_check(nullptr, nullptr)) {
        std::fputs("desktop-window-shots: no X display (run it through xvfb-exec.sh)\n", stderr);
        return 1;
    }
    qd::testing::DesktopSession session;
    if (!session.start(k_wait) || !session.start_compositor(k_wait)) {
        std::fputs("desktop-window-shots: openbox, trayer or xcompmgr did not start\n", stderr);
        return 1;
    }
    // Locals are destroyed in reverse order, so the application declared below goes before the
    // endpoint, the agents and this directory.
    quenfold::testing::TempDir home;
    qd::testing::FakeAgents agents(home.path());
    quenfold::testing::HttpsServer endpoint;
    endpoint.server().Post("/v1/write/otel-metrics",
                           [](const httplib::Request&, httplib::Response& response) {
                               response.status = 502;
                               response.set_content(error_page(), "text/html");
                           });
    auto logger = std::make_shared<qd::DiagnosticLogger>(
        qd::resolve_log_location(quenfold::common::Environment::current()));
    auto app = qd::build_desktop_app(logger);
    if (!app) {
        std::fprintf(stderr, "desktop-window-shots: %s\n", app.error().c_str());
        return 1;
    }
    // The label must name an existing window, because the lookup result is dereferenced unchecked.
    const auto window = [&](const char* label) {
        return *app->handle().get_window(label);
    };
    const auto panel = window("tray-panel");
    const auto history = window("token-history");
    const auto settings = window("settings");
    Shots shots(*out);
    // Goes on after a failure so that each page that did not load is named.
    for (const auto& page : {panel, history, settings}) {
        if (!qd::testing::page_ready(page, k_wait)) {
            shots.fail("the page of " + page.label() + " did not load");
        }
    }
    if (!shots.failed()) {
        history_shots(shots, panel, history);
        tray_shot(shots, panel);
        settings_shot(shots, settings, endpoint.base_url());
    }
    return shots.failed() ? 1 : 0;
}
