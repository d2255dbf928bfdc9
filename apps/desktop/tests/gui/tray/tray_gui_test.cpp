// The tray icon, the tray panel and the auxiliary windows under a real window manager and tray.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <quenfold/testing/temp_dir.hpp>
#include <quenfold/webshell/app.hpp>
#include <quenfold/webshell/testing/gui.hpp>

#include "app_command_host.hpp"
#include "autostart.hpp"
#include "aux_windows.hpp"
#include "commands.hpp"
#include "desktop_session.hpp"
#include "diagnostic_log.hpp"
#include "linux_tray.hpp"
#include "tray_panel.hpp"
#include "tray_placement.hpp"

namespace qd = quenfold::desktop;
namespace ws = quenfold::webshell;
using ws::testing::evaluate;
using ws::testing::run_for;
using ws::testing::run_until;
using namespace std::chrono_literals;

namespace {

// Generous: these pass in about a second, but a loaded CI machine runs page tests in parallel.
constexpr auto k_wait = 30s;

// Pages that record what native code asks of them.
const char* k_page = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<script src="record.js"></script></body></html>)";
// Native code reaches a page by calling these three functions. Each one appends a string to
// window.calls, so a test can compare the calls and their order with one array. The array starts
// empty when the page loads and is not cleared between commands in a test.
const char* k_record_js = R"(window.calls = [];
window.setQuenfoldHistoryProvider = (p, i) => window.calls.push('provider:' + p + ':' + i);
window.activateQuenfoldHistory = () => window.calls.push('activate');
window.showQuenfoldSettingsSection = (s) => window.calls.push('section:' + s);)";

ws::WindowConfig window(const char* label, const char* title, double w, double h, bool frame,
                        bool on_top, bool skip_taskbar, bool resizable) {
    ws::WindowConfig c;
    c.label = label;
    c.url = "page.html";
    c.title = title;
    c.width = w;
    c.height = h;
    c.decorations = frame;
    c.always_on_top = on_top;
    c.skip_taskbar = skip_taskbar;
    c.resizable = resizable;
    // The windows start hidden, so a window that becomes visible was shown by the code under test.
    c.visible = false;
    return c;
}

// 32 x 32 opaque blue: the default icon.
ws::RgbaImage default_icon() {
    ws::RgbaImage icon{{}, 32, 32};
    // Red, green and blue are 0, 0 and 255 here, so byte 2 of the first pixel is 255. The badge
    // test uses that byte and the width of 32 to recognise this icon.
    for (int i = 0; i < 32 * 32; ++i) {
        icon.rgba.insert(icon.rgba.end(), {0, 0, 255, 255});
    }
    return icon;
}

using qd::testing::DesktopSession;
using qd::testing::k_tray_left;

// `answered` tells a command still running from one that failed, since `ok` is false in both
// cases. `value` holds the result on success and the error text on failure.
struct Reply {
    bool answered = false;
    bool ok = false;
    nlohmann::json value;
};

// Builds a fresh application with three hidden windows for each test, without the program's main
// window or engine. Tests drive it through real pointer clicks, through commands sent with
// invoke(), or by calling the tray functions directly, and then poll the windows, since most
// effects arrive later through the pool, the window manager or a page.
class TrayGuiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under the xvfb wrapper";
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

        // The window manager and tray must run before the application is built, because
        // setup_tray_icon runs during the build and its icon needs a tray to settle in.
        ASSERT_TRUE(m_session.start(k_wait)) << "no window manager or tray";

        ws::AppConfig config;
        config.identifier = "com.brevane.quenfold.test";
        config.product_name = "Quenfold";
        config.windows = {
            window("tray-panel", "Quenfold", 390, 320, false, true, true, false),
            window("token-history", "Token History", 820, 760, false, false, false, true),
            window("settings", "Settings", 900, 880, true, false, false, true),
        };
        // The panel takes no focus when mapped, so its focus tells that the opening task has run
        // its last step (see wait_until_panel_opened).
        config.windows[0].focus = false;
        config.default_icon = default_icon();
        config.data_directory = (m_dir / "data").string();
        // Any path other than /record.js gets the recording page, so the three windows load the
        // same document while each keeps its own window.calls.
        config.assets = [](std::string_view path) {
            if (path == "/record.js") {
                return ws::Asset{200, "text/javascript", k_record_js, {}};
            }
            return ws::Asset{200, "text/html", k_page, {}};
        };

        ws::AppBuilder builder;
        // TrayPanelState and the logger are handed over before build(), so they are in place when
        // the setup callback runs.
        builder.manage(std::make_shared<qd::TrayPanelState>());
        auto logger = std::make_shared<qd::DiagnosticLogger>(qd::LogLocation{log_path()});
        builder.manage(logger);
        qd::WindowEvents events;
        builder.on_window_event(events);
        // The window event handler is registered before an AppHandle exists, so setup attaches it
        // once there is one. tray_environment() is evaluated here, in SetUp and not in a
        // constructor, so a derived fixture's override takes effect.
        builder.setup([events, logger, env = tray_environment()](const ws::AppHandle& app) {
            events.attach(app);
            return qd::setup_tray_icon(app, logger, env);
        });
        auto built = builder.build(std::move(config));
        ASSERT_TRUE(built.has_value()) << built.error().message;
        m_app.emplace(std::move(*built));
    }

    // Ends the application while the window manager and tray still run; m_session is destroyed
    // later, with the fixture. If SetUp stopped early, m_app is empty and reset() does nothing.
    void TearDown() override { m_app.reset(); }

    // What setup sees of the environment when it picks the kind of tray icon.
    virtual quenfold::common::Environment tray_environment() const {
        return quenfold::common::Environment::current();
    }

    std::filesystem::path log_path() const { return m_dir / "quenfold.log"; }

    ws::AppHandle app() const { return m_app->handle(); }
    // The result of get_window is dereferenced unchecked, so the label must be one of the three
    // configured in SetUp.
    ws::Window win(const char* label) const { return *app().get_window(label); }

    // Runs a command as the shell would and waits for its reply, which may come from a pool thread.
    Reply invoke(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        // Both reply callbacks share ownership of this block. If the wait below times out and the
        // answer comes afterwards, it is still written to live memory and not to a stack frame
        // that is gone.
        struct Shared {
            std::mutex mutex;
            Reply reply;
        };
        auto shared = std::make_shared<Shared>();
        const auto answer = [shared](bool ok, nlohmann::json value) {
            std::lock_guard lock(shared->mutex);
            // The whole Reply is replaced under the lock, so a reader that sees `answered` also
            // sees the matching `ok` and `value`.
            shared->reply = Reply{true, ok, std::move(value)};
        };
        const qd::Replier replier{
            [answer](nlohmann::ordered_json v) { answer(true, nlohmann::json(v)); },
            [answer](std::string text) {
                answer(false, std::move(text));
            }};
        // Built on the first call and reused by later calls in the same process.
        static const qd::CommandTable table =
            qd::build_command_table(qd::program_command_registrations()).value();
        const qd::AppCommandHost host(app());
        // A true result means that the command was found, not that it has finished; the outcome
        // comes through the replier, possibly after dispatch has returned.
        const bool handled =
            table.dispatch(host, qd::CommandCall{command, std::move(args), false}, replier);
        EXPECT_TRUE(handled) << command;
        // The lock is taken anew for each poll and released in between, so that a pool thread can
        // deliver its answer while this thread waits.
        const auto answered = [&] {
            std::lock_guard lock(shared->mutex);
            return shared->reply.answered;
        };
        EXPECT_TRUE(run_until(answered, k_wait)) << command;
        // After a timeout this returns the initial Reply with `ok` false, so a caller that asserts
        // `ok` stops there.
        std::lock_guard lock(shared->mutex);
        return shared->reply;
    }

    // A failed query counts as hidden.
    bool visible(const char* label) const { return win(label).is_visible().value_or(false); }

    // The GTK window with this title (the shell does not hand out its widgets).
    static GtkWindow* toplevel(const char* title) {
        // The caller owns the list but not the windows in it, so g_list_free releases just the
        // list. With several matches the last one wins; with none the result is null.
        GList* all = gtk_window_list_toplevels();
        GtkWindow* found = nullptr;
        for (GList* l = all; l != nullptr; l = l->next) {
            const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
            // The status icon's tray plug carries the title "Quenfold" too.
            if (t != nullptr && std::string(t) == title && !GTK_IS_PLUG(l->data)) {
                found = GTK_WINDOW(l->data);
            }
        }
        g_list_free(all);
        return found;
    }

    // The text of the tooltip on the screen, or none.
    static std::optional<std::string> shown_tooltip() {
        std::optional<std::string> text;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l != nullptr; l = l->next) {
            // The tooltip window's type has no public GTK macro, so it is recognised by its type
            // name. GTK may keep the window after the tooltip is gone, hence the check that it is
            // mapped. A mapped tooltip without a label gives an empty string, which stays distinct
            // from no tooltip.
            if (std::string(G_OBJECT_TYPE_NAME(l->data)) == "GtkTooltipWindow" &&
                gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
                text = label_text(GTK_WIDGET(l->data)).value_or("");
            }
        }
        g_list_free(all);
        return text;
    }

    // Searches the widget tree depth first and stops at the first label, because the tooltip's
    // label sits inside nested containers.
    static std::optional<std::string> label_text(GtkWidget* widget) {
        if (GTK_IS_LABEL(widget)) {
            return std::string(gtk_label_get_text(GTK_LABEL(widget)));
        }
        std::optional<std::string> found;
        if (GTK_IS_CONTAINER(widget)) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
            for (GList* c = children; c != nullptr && !found; c = c->next) {
                found = label_text(GTK_WIDGET(c->data));
            }
            g_list_free(children);
        }
        return found;
    }

    // The centre of the icon once it has settled in the tray.
    std::pair<int, int> embedded_icon_centre() {
        const auto centre = DesktopSession::settled_icon_centre(qd::status_icon(), k_wait);
        EXPECT_TRUE(centre) << "the tray icon never settled in the tray";
        // The fallback keeps callers' structured bindings valid; the test has already been marked
        // as failed by then.
        return centre.value_or(std::pair{0, 0});
    }

    // A failed ASSERT returns from this helper and not from the test, so the test body goes on
    // after a click that did not work.
    void click_at(int x, int y) { ASSERT_TRUE(DesktopSession::click_at(x, y, k_wait)); }

    // The pool task that opens the panel focuses it last; until then a later step of it could
    // show the panel again after something else hid it.
    void wait_until_panel_opened() {
        ASSERT_TRUE(run_until(
            [&] {
                // Visibility alone is not enough: the panel is mapped without focus, so an active
                // window shows that the task has reached its final step.
                return visible("tray-panel") && gtk_window_is_active(toplevel("Quenfold")) != FALSE;
            },
            k_wait));
    }

    // Opens the panel with a click on the tray icon and lets the grace time pass.
    void open_panel_from_tray() {
        const auto [x, y] = embedded_icon_centre();
        click_at(x, y);
        wait_until_panel_opened();
        run_for(500ms);
        // The panel must have outlasted the pause, so that a later disappearance comes from what
        // the test does next.
        ASSERT_TRUE(visible("tray-panel"));
    }

    // Members are destroyed in reverse order, so the temporary directory goes last, after the
    // session and the application that may still use files in it. m_dir is initialised from m_tmp
    // and must stay below it.
    quenfold::testing::TempDir m_tmp;
    std::filesystem::path m_dir = m_tmp.path();
    DesktopSession m_session;
    std::optional<ws::App> m_app;
};

TEST_F(TrayGuiTest, TrayClickOpensThePanelAtTheIconAndASecondClickClosesIt) {
    // This state exists when setup chose the directly clickable status icon; the fallback test
    // expects it to be null.
    ASSERT_NE(app().state<qd::StatusIconState>(), nullptr);
    const auto [x, y] = embedded_icon_centre();
    EXPECT_GT(x, k_tray_left);
    EXPECT_LT(y, 24);

    click_at(x, y);
    ASSERT_TRUE(run_until([&] { return visible("tray-panel"); }, k_wait));
    const auto panel = win("tray-panel");
    const auto monitor = app().monitor_from_point(x, y);
    ASSERT_TRUE(monitor && *monitor);
    // The y coordinate starts from the work area and not from the screen edge, because the tray
    // reserves a strip at the top.
    const int work_y = (*monitor)->work_area_position.y;
    // The outer size is read from the shown window. With a width of 390 on the 1920 pixel wide
    // screen, the expected x is 1920 - 390 - 10 = 1520.
    const auto size = panel.outer_size();
    ASSERT_TRUE(size.has_value());
    // Against the top edge, pushed in from the right border by the margin.
    const ws::PhysicalPosition expected{static_cast<int>(1920 - size->width - 10), work_y + 10};
    // The window manager applies moves asynchronously, so the position is polled; a failed query
    // counts as (0, 0), which does not match.
    ASSERT_TRUE(run_until(
        [&] { return panel.outer_position().value_or(ws::PhysicalPosition{}) == expected; }, 5s))
        << panel.outer_position()->x << "," << panel.outer_position()->y;
    EXPECT_TRUE(run_until([] { return gtk_window_is_active(toplevel("Quenfold")) != FALSE; }, 5s));

    run_for(500ms);
    click_at(x, y);
    EXPECT_TRUE(run_until([&] { return !visible("tray-panel"); }, k_wait));
    // And it stays closed: the click did not reopen it.
    run_for(500ms);
    EXPECT_FALSE(visible("tray-panel"));
}

TEST_F(TrayGuiTest, TheIconShowsNoTooltipWhileThePanelIsShown) {
    const auto [x, y] = embedded_icon_centre();
    GtkStatusIcon* icon = qd::status_icon();
    // The null badge leaves the default icon in place, so these updates differ in their tooltip
    // alone.
    const auto tooltip = [](const char* text) {
        return nlohmann::json{{"tooltip", text}, {"badge", nullptr}};
    };
    // The text is set first and the pointer moved onto the icon next, so a real tooltip is on the
    // screen before the click opens the panel.
    ASSERT_TRUE(invoke("update_tray_indicator", tooltip("Codex 42%")).ok);
    ASSERT_TRUE(DesktopSession::move_to(x, y, k_wait));
    ASSERT_TRUE(run_until([] { return shown_tooltip() == "Codex 42%"; }, k_wait))
        << shown_tooltip().value_or("no tooltip");

    click_at(x, y);
    ASSERT_TRUE(run_until([&] { return visible("tray-panel"); }, k_wait));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    EXPECT_FALSE(gtk_status_icon_get_has_tooltip(icon));
    EXPECT_TRUE(run_until([] { return !shown_tooltip(); }, k_wait)) << *shown_tooltip();
    // The panel's page goes on updating the tooltip; it stays away while the panel is open.
    ASSERT_TRUE(invoke("update_tray_indicator", tooltip("Codex 43%")).ok);
    // An update during this time must store the new text without switching the tooltip back on.
    // The text is checked further down, once the panel is hidden.
    EXPECT_FALSE(gtk_status_icon_get_has_tooltip(icon));

    // Toggling runs on a pool thread, as it does for a click on the icon. Doing it directly leaves
    // the pointer over the icon, ready for the next tooltip check.
    ASSERT_TRUE(app().spawn_blocking([a = app()] { qd::toggle_tray_panel(a, std::nullopt); }));
    ASSERT_TRUE(run_until([&] { return !visible("tray-panel"); }, k_wait));
    EXPECT_TRUE(gtk_status_icon_get_has_tooltip(icon));
    G_GNUC_END_IGNORE_DEPRECATIONS
    ASSERT_TRUE(DesktopSession::move_to(x + 1, y, k_wait));
    // The pointer was moved by one pixel because GTK needs a new motion event to ask for a tooltip
    // again. The text must be the 43% set while the panel was open, not the earlier 42%.
    EXPECT_TRUE(run_until([] { return shown_tooltip() == "Codex 43%"; }, k_wait))
        << shown_tooltip().value_or("no tooltip");
}

TEST_F(TrayGuiTest, ActivationWithoutAnAnchorCentresThePanel) {
    // With the tray in place, its strut is part of the work area.
    embedded_icon_centre();
    // Without an anchor there is no icon position to place the panel by, so it goes to the middle
    // of the work area.
    ASSERT_TRUE(app().spawn_blocking([a = app()] { qd::toggle_tray_panel(a, std::nullopt); }));
    ASSERT_TRUE(run_until([&] { return visible("tray-panel"); }, k_wait));
    const auto panel = win("tray-panel");
    const auto monitor = app().monitor_from_point(960, 540);
    ASSERT_TRUE(monitor && *monitor);
    const auto& area = (*monitor)->work_area_size;
    const auto& at = (*monitor)->work_area_position;
    // For example, a work area of 1920 x 1056 at (0, 24) gives x = (1920 - 390) / 2 = 765 and y =
    // 24 + (1056 - 320) / 2 = 392. The cast to int comes before the division, and an odd remainder
    // is dropped.
    const ws::PhysicalPosition centred{at.x + static_cast<int>(area.width - 390) / 2,
                                       at.y + static_cast<int>(area.height - 320) / 2};
    EXPECT_TRUE(run_until(
        [&] { return panel.outer_position().value_or(ws::PhysicalPosition{}) == centred; }, 5s))
        << panel.outer_position()->x << "," << panel.outer_position()->y;
    // The showing was recorded.
    EXPECT_EQ(app().state<qd::TrayPanelState>()->shown_at().with(
                  [](const auto& shown_at) { return shown_at.has_value(); }),
              true);

    // The same call closes a visible panel, so toggling needs no anchor in either direction.
    ASSERT_TRUE(app().spawn_blocking([a = app()] { qd::toggle_tray_panel(a, std::nullopt); }));
    EXPECT_TRUE(run_until([&] { return !visible("tray-panel"); }, k_wait));
}

TEST_F(TrayGuiTest, PanelHidesWhenTheFocusMovesElsewhere) {
    open_panel_from_tray();
    ASSERT_TRUE(run_until([] { return gtk_window_is_active(toplevel("Quenfold")) != FALSE; }, 5s));

    // Another application's window takes the focus.
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The title must differ from "Quenfold", since toplevel() finds the panel by its title. The
    // window belongs to this process but takes the focus from the panel just as a foreign one
    // would.
    gtk_window_set_title(GTK_WINDOW(other), "Elsewhere");
    gtk_window_set_default_size(GTK_WINDOW(other), 200, 200);
    gtk_widget_show(other);
    gtk_window_present_with_time(GTK_WINDOW(other), GDK_CURRENT_TIME);
    EXPECT_TRUE(run_until([&] { return !visible("tray-panel"); }, k_wait));
    gtk_widget_destroy(other);
}

TEST_F(TrayGuiTest, ShowSettingsFocusesTheSettingsWindowAndHidesThePanel) {
    open_panel_from_tray();
    const auto reply = invoke("show_settings");
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, nullptr);
    // Visibility is checked without waiting, so the command must have hidden the panel and shown
    // the settings before it replies. Focus and page calls may follow later and are polled.
    EXPECT_FALSE(visible("tray-panel"));
    EXPECT_TRUE(visible("settings"));
    GtkWindow* settings = toplevel("Settings");
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(settings)));
    EXPECT_TRUE(run_until([&] { return gtk_window_is_active(settings) != FALSE; }, k_wait));
    EXPECT_TRUE(run_until(
        [&] {
            // The braces build a one-element JSON array, not a string, so this demands exactly one
            // recorded call, for the "general" section.
            return evaluate(win("settings"), "window.calls") == nlohmann::json{"section:general"};
        },
        5s));

    // A close request only hides it; showing it again brings it back, also from minimized.
    gtk_window_close(settings);
    // The GtkWindow pointer taken above is used until the end of the test, which works because
    // closing does not destroy the window.
    EXPECT_TRUE(run_until([&] { return !visible("settings"); }, 5s));
    ASSERT_TRUE(invoke("show_settings").ok);
    EXPECT_TRUE(visible("settings"));
    gtk_window_iconify(settings);
    // Gives the window manager time to minimize the window, so that the next command really has to
    // restore it.
    run_for(300ms);
    ASSERT_TRUE(invoke("show_settings").ok);
    EXPECT_TRUE(run_until([&] { return gtk_window_is_active(settings) != FALSE; }, k_wait));

    // Surrounding blanks are trimmed from the title. A title of nothing but blanks, as sent
    // further down, brings back "Settings".
    const auto title = invoke("set_settings_title", {{"title", "  设置 "}});
    ASSERT_TRUE(title.ok) << title.value;
    EXPECT_STREQ(gtk_window_get_title(settings), "设置");
    ASSERT_TRUE(invoke("set_settings_title", {{"title", " "}}).ok);
    EXPECT_STREQ(gtk_window_get_title(settings), "Settings");

    const auto hidden = invoke("hide_auxiliary_window", {{"label", "settings"}});
    ASSERT_TRUE(hidden.ok) << hidden.value;
    EXPECT_FALSE(visible("settings"));
    // "Settings" shows that labels are compared with their case, "tray-panel" is a real window
    // that does not count as auxiliary, and "main" does not exist in this fixture. The three get
    // the same refusal.
    for (const char* label : {"Settings", "tray-panel", "main"}) {
        const auto refused = invoke("hide_auxiliary_window", {{"label", label}});
        EXPECT_FALSE(refused.ok) << label;
        EXPECT_EQ(refused.value, "Only auxiliary Quenfold windows may be hidden.") << label;
    }
}

TEST_F(TrayGuiTest, ShowTokenHistorySwitchesTheProviderBeforeActivating) {
    // Let the page define its globals first.
    ASSERT_TRUE(run_until(
        [&] { return evaluate(win("token-history"), "window.calls") == nlohmann::json::array(); },
        k_wait));
    open_panel_from_tray();
    const auto reply = invoke("show_token_history", {{"providerId", "claude_code"}});
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_FALSE(visible("tray-panel"));
    EXPECT_TRUE(visible("token-history"));
    ASSERT_TRUE(
        invoke("show_token_history", {{"providerId", "a\"b\\c"}, {"instanceId", nullptr}}).ok);
    // The first call left out instanceId and the second passed null; both become "default". The
    // quote and the backslash must reach the page unchanged, which fails if the identifier is put
    // into the script without escaping.
    const nlohmann::json expected = {"provider:claude_code:default", "activate",
                                     "provider:a\"b\\c:default", "activate"};
    EXPECT_TRUE(
        run_until([&] { return evaluate(win("token-history"), "window.calls") == expected; }, 5s))
        << evaluate(win("token-history"), "window.calls").value_or(nullptr);

    // An argument of the wrong type is refused with a message that names the argument and the
    // command, and is not converted to a string.
    const auto bad = invoke("show_token_history", {{"providerId", 5}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.value, "invalid args `providerId` for command `show_token_history`: invalid "
                         "type: integer `5`, expected a string");
    EXPECT_TRUE(invoke("start_history_window_drag").ok);
}

TEST_F(TrayGuiTest, UpdateTrayIndicatorSetsTheBadgeOnTheStatusIcon) {
    embedded_icon_centre();
    std::vector<int> rgba;
    // 64 x 64 pixels of four channels make 16384 numbers, the count that the length check expects.
    for (int i = 0; i < 64 * 64; ++i) {
        rgba.insert(rgba.end(), {200, 10, 20, 255});
    }
    // The explicit length of 14 keeps the embedded NUL, which would otherwise end the string
    // early. Trimming removes the two leading blanks and the trailing blank and newline but stops
    // at the NUL, which is then replaced by a space.
    const auto reply =
        invoke("update_tray_indicator", {{"tooltip", std::string("  Codex 42%\0 \n", 14)},
                                         {"badge", {{"rgba", rgba}, {"width", 64}, {"height", 64}}},
                                         {"title", "ignored"}});
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, nullptr);

    GtkStatusIcon* icon = qd::status_icon();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkPixbuf* shown = gtk_status_icon_get_pixbuf(icon);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(shown), 64);
    EXPECT_EQ(gdk_pixbuf_get_height(shown), 64);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(shown));
    // The pixbuf and its pixels still belong to the status icon, so nothing is released here,
    // unlike the tooltip text below, which is a copy that the caller must free.
    const guint8* pixels = gdk_pixbuf_read_pixels(shown);
    EXPECT_EQ(pixels[0], 200);
    EXPECT_EQ(pixels[1], 10);
    EXPECT_EQ(pixels[2], 20);
    EXPECT_EQ(pixels[3], 255);
    gchar* tooltip = gtk_status_icon_get_tooltip_text(icon);
    // The NUL became a space; the blanks around are trimmed first.
    EXPECT_STREQ(tooltip, "Codex 42% ");
    g_free(tooltip);
    // The title from the command does not reach a status icon, which keeps the product name.
    EXPECT_STREQ(gtk_status_icon_get_title(icon), "Quenfold");

    // Bad badges leave the icon alone.
    rgba.pop_back();
    // One number was removed, leaving 16383. The badge is now passed as an array of pixels, width
    // and height, which the command accepts as well as the object form used above.
    const auto short_badge =
        invoke("update_tray_indicator", {{"tooltip", "x"}, {"badge", {rgba, 64, 64}}});
    EXPECT_FALSE(short_badge.ok);
    EXPECT_EQ(short_badge.value, "Tray badge contains 16383 RGBA bytes; expected 16384.");
    // The pixel count does not fit 257 x 1 either, yet the error speaks of the dimensions, so
    // these are checked before the length.
    const auto too_wide =
        invoke("update_tray_indicator", {{"tooltip", "x"}, {"badge", {rgba, 257, 1}}});
    EXPECT_EQ(too_wide.value, "Tray badge dimensions must be between 1 and 256 pixels.");
    // Comparing pointers shows that the refused badges did not even replace the pixbuf with an
    // equal one.
    EXPECT_EQ(gtk_status_icon_get_pixbuf(icon), shown);

    // Without a badge the default icon comes back, and a blank tooltip reads "Quenfold".
    ASSERT_TRUE(invoke("update_tray_indicator", {{"tooltip", "   "}, {"badge", nullptr}}).ok);
    GdkPixbuf* plain = gtk_status_icon_get_pixbuf(icon);
    ASSERT_NE(plain, nullptr);
    // A width of 32 and a full blue channel identify the image from default_icon().
    EXPECT_EQ(gdk_pixbuf_get_width(plain), 32);
    EXPECT_EQ(gdk_pixbuf_read_pixels(plain)[2], 255);
    tooltip = gtk_status_icon_get_tooltip_text(icon);
    EXPECT_STREQ(tooltip, "Quenfold");
    g_free(tooltip);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

TEST_F(TrayGuiTest, ResizeClampsTheHeightAndKeepsTheWidth) {
    struct Case {
        nlohmann::json height;
        int expected;
    };
    // Heights are held between 238 and 640, and a fraction is accepted: 300.4 ends as 300. The
    // cases run on the same window, so each starts from the size the previous one left.
    const Case cases[] = {{100, 238}, {1000, 640}, {300.4, 300}, {300, 300}};
    GtkWindow* panel = toplevel("Quenfold");
    for (const auto& c : cases) {
        const auto reply = invoke("resize_tray_panel", {{"height", c.height}});
        ASSERT_TRUE(reply.ok) << reply.value;
        int w = 0;
        int h = 0;
        // The panel stays hidden in this test, so GTK reports the size it would request for the
        // window, without the window manager taking part.
        gtk_window_get_size(panel, &w, &h);
        EXPECT_EQ(w, 390) << c.height;
        EXPECT_EQ(h, c.expected) << c.height;
    }
    const auto bad = invoke("resize_tray_panel", {{"height", "300"}});
    EXPECT_EQ(bad.value, "invalid args `height` for command `resize_tray_panel`: invalid type: "
                         "string \"300\", expected f64");
}

TEST_F(TrayGuiTest, FallbackIndicatorMenuOpensThePanelAndTheSettings) {
    // The indicator's events, as the shell delivers them on the main thread.
    ws::TrayIconEvent right;
    // Neither a right click nor a button going down may open the panel. The pause that follows
    // gives a wrongly started pool task time to show it before the check.
    right.button = ws::MouseButton::Right;
    qd::on_tray_icon_event(app(), right);
    ws::TrayIconEvent press;
    press.button_state = ws::MouseButtonState::Down;
    qd::on_tray_icon_event(app(), press);
    run_for(500ms);
    EXPECT_FALSE(visible("tray-panel"));

    ws::TrayIconEvent open;
    open.kind = ws::TrayIconEvent::Kind::MenuItem;
    open.menu_item_id = "open";
    open.position = {1900, 10};
    qd::on_tray_icon_event(app(), open);
    wait_until_panel_opened();

    // The copy keeps the kind and position and changes the item, so the settings entry is tested
    // while the panel is open and must hide it.
    ws::TrayIconEvent settings = open;
    settings.menu_item_id = "settings";
    qd::on_tray_icon_event(app(), settings);
    EXPECT_TRUE(run_until([&] { return visible("settings") && !visible("tray-panel"); }, k_wait));
}

TEST_F(TrayGuiTest, LaunchAtLoginCommandsWriteAndRemoveTheEntry) {
    // The entry is written below the temporary directory, so the user's own autostart folder is
    // not touched.
    const auto home = m_dir / "home";
    app().manage(std::make_shared<qd::LaunchAtLogin>(
        qd::AutostartEntry{"Quenfold", "/opt/Quenfold/quenfold-desktop", {}}, home));
    EXPECT_EQ(invoke("launch_at_login_enabled").value, false);
    const auto bad = invoke("set_launch_at_login", {{"enabled", "yes"}});
    EXPECT_EQ(bad.value, "invalid args `enabled` for command `set_launch_at_login`: invalid "
                         "type: string \"yes\", expected a boolean");
    // The home directory does not exist yet, which proves that neither the query nor the refused
    // command wrote anything.
    EXPECT_FALSE(std::filesystem::exists(home));

    const auto on = invoke("set_launch_at_login", {{"enabled", true}});
    ASSERT_TRUE(on.ok) << on.value;
    EXPECT_EQ(on.value, nullptr);
    EXPECT_TRUE(std::filesystem::is_regular_file(home / ".config/autostart/Quenfold.desktop"));
    const auto enabled = invoke("launch_at_login_enabled");
    EXPECT_TRUE(enabled.ok);
    EXPECT_EQ(enabled.value, true);
    ASSERT_TRUE(invoke("set_launch_at_login", {{"enabled", false}}).ok);
    EXPECT_EQ(invoke("launch_at_login_enabled").value, false);
}

// Without an X display setup falls back to the AppIndicator, which reports no plain click: its
// menu reaches the panel, the settings and quitting.
class TrayFallbackGuiTest : public TrayGuiTest {
  protected:
    quenfold::common::Environment tray_environment() const override {
        auto env = TrayGuiTest::tray_environment();
        // Removed from the copy that setup reads, not from the process, so GTK itself keeps its
        // connection to the display.
        env.erase("DISPLAY");
        return env;
    }

    // The labels of the items of every menu the program built.
    static std::vector<std::string> menu_labels() {
        std::vector<std::string> labels;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l != nullptr; l = l->next) {
            // GTK places a menu inside a toplevel window of its own, so menus are found as the
            // child of a toplevel. The other toplevels are windows too, which makes the cast to
            // GtkBin valid, and they are skipped by the type of their child.
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
            if (child == nullptr || !GTK_IS_MENU(child)) {
                continue;
            }
            GList* items = gtk_container_get_children(GTK_CONTAINER(child));
            for (GList* i = items; i != nullptr; i = i->next) {
                labels.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)));
            }
            g_list_free(items);
        }
        g_list_free(all);
        return labels;
    }
};

TEST_F(TrayFallbackGuiTest, IndicatorWithMenuTakesTheBadgeAndTheTitle) {
    // The missing state and the null icon show that the status icon was not created; the tray
    // found by its id is the indicator.
    EXPECT_EQ(app().state<qd::StatusIconState>(), nullptr);
    EXPECT_EQ(qd::status_icon(), nullptr);
    ASSERT_TRUE(app().tray_by_id("quenfold").has_value());
    std::ifstream in(log_path());
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The warning was written during SetUp. The search text starts after the beginning of the log
    // line, so whatever comes before the level does not matter.
    EXPECT_NE(log.find(" level=WARN category=app message=\"Linux status notifier unavailable; "
                       "using native tray fallback\" error=\"The direct-click Linux tray icon "
                       "requires X11/XWayland.\"\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(menu_labels(), (std::vector<std::string>{"Open Quenfold", "Settings", "Quit"}));

    std::vector<int> rgba(64 * 64 * 4, 128);
    // The test checks the indicator through the command's replies: a badge with a title is
    // accepted, and so are an empty tooltip, a null badge and a null title.
    const auto badge =
        invoke("update_tray_indicator",
               {{"tooltip", "unused"}, {"badge", {rgba, 64, 64}}, {"title", " 42% "}});
    ASSERT_TRUE(badge.ok) << badge.value;
    EXPECT_EQ(badge.value, nullptr);
    const auto plain =
        invoke("update_tray_indicator", {{"tooltip", ""}, {"badge", nullptr}, {"title", nullptr}});
    ASSERT_TRUE(plain.ok) << plain.value;
    rgba.pop_back();
    // The length check is the same as for the status icon, so a short badge is refused here too.
    EXPECT_EQ(invoke("update_tray_indicator", {{"tooltip", ""}, {"badge", {rgba, 64, 64}}}).value,
              "Tray badge contains 16383 RGBA bytes; expected 16384.");

    // "Open Quenfold" has no position: the panel opens centred, and a second time closes.
    ws::TrayIconEvent open;
    open.kind = ws::TrayIconEvent::Kind::MenuItem;
    open.menu_item_id = "open";
    qd::on_tray_icon_event(app(), open);
    wait_until_panel_opened();
    // Without this pause the second event would come right after the opening, before the grace
    // time has passed.
    run_for(500ms);
    qd::on_tray_icon_event(app(), open);
    EXPECT_TRUE(run_until([&] { return !visible("tray-panel"); }, k_wait));
}

} // namespace
