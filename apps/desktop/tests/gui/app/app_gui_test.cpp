// The application as the program builds it (states, command table, setup, built-in pages), driven
// from its own pages in this process. One test per process, on a private X display.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <httplib.h>

#include <quenfold/common/crypto.hpp>
#include <quenfold/testing/build.hpp>
#include <quenfold/testing/https_server.hpp>
#include <quenfold/version.hpp>
#include <quenfold/webshell/app.hpp>
#include <quenfold/webshell/testing/gui.hpp>

#include "../gui_support.hpp"
#include "diagnostic_log.hpp"
#include "ui_main.hpp"
#include <quenfold/testing/temp_dir.hpp>

namespace qd = quenfold::desktop;
namespace ws = quenfold::webshell;
using nlohmann::json;
using ws::testing::evaluate;
using ws::testing::run_for;
using ws::testing::run_until;
using namespace std::chrono_literals;

namespace {

// The order matters: it is compared with window_labels() as a sequence, not as a set.
const std::vector<std::string> k_labels = {"main", "tray-panel", "token-history", "settings"};

// What GTK was told about one window, keyed by the page its webview shows.
struct GtkWindowFacts {
    std::string title;
    int width = 0;
    int height = 0;
    bool resizable = false;
    bool decorated = false;
    bool skip_taskbar = false;
    bool transparent = false;
    bool centred = false;
    // Lets the whole map of windows be compared in one expectation.
    bool operator==(const GtkWindowFacts&) const = default;
};

// GoogleTest finds this when a comparison fails and prints readable values in place of raw bytes.
// It has to stay in the same namespace as the struct for that lookup to work.
std::ostream& operator<<(std::ostream& out, const GtkWindowFacts& f) {
    return out << f.title << " " << f.width << "x" << f.height << " resizable=" << f.resizable
               << " decorated=" << f.decorated << " skip_taskbar=" << f.skip_taskbar
               << " transparent=" << f.transparent << " centred=" << f.centred;
}

// Asks GTK itself, not the application, so it shows what really reached the toolkit. The result is
// keyed by page address because GTK knows nothing of the application's window labels; two windows
// on the same page would collapse into one entry.
std::map<std::string, GtkWindowFacts> toplevel_facts() {
    std::map<std::string, GtkWindowFacts> out;
    // The caller owns the list but not the windows in it, so only the list is freed at the end.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        GtkWidget* child = GTK_IS_BIN(window) ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
        // A webview is recognised by its `uri` property, which avoids depending on the web
        // engine's headers. Toplevels without such a child, which GTK may create for its own use,
        // are passed over.
        if (child == nullptr ||
            g_object_class_find_property(G_OBJECT_GET_CLASS(child), "uri") == nullptr) {
            continue;
        }
        gchar* uri = nullptr;
        // g_object_get hands out a copy of the string, which must be freed with g_free once the
        // map has its own.
        g_object_get(child, "uri", &uri, nullptr);
        GtkWindowPosition position = GTK_WIN_POS_NONE;
        // The placement policy can be read only as a property; gtk_window_get_position returns
        // coordinates instead.
        g_object_get(window, "window-position", &position, nullptr);
        GtkWindowFacts facts;
        facts.title = gtk_window_get_title(window);
        // The default size is the one requested when the window was set up, so it can be read
        // while the window is still hidden.
        gtk_window_get_default_size(window, &facts.width, &facts.height);
        facts.resizable = gtk_window_get_resizable(window);
        facts.decorated = gtk_window_get_decorated(window);
        facts.skip_taskbar = gtk_window_get_skip_taskbar_hint(window);
        // GTK has no flag for transparency as such. An app-paintable window is one whose
        // background GTK leaves to the application, and that stands for it here.
        facts.transparent = gtk_widget_get_app_paintable(GTK_WIDGET(window));
        facts.centred = position == GTK_WIN_POS_CENTER;
        out[uri != nullptr ? uri : ""] = facts;
        g_free(uri);
    }
    g_list_free(toplevels);
    return out;
}

// Builds the real application in a private home directory and lets a test act through its pages. A
// test takes a window by label, waits with page_ready until the page's script has run, and only
// then calls invoke, which needs the bridge that script uses.
class AppGuiTest : public ::testing::Test {
  protected:
    // The environment has to be complete before the logger and the application are built, since
    // the log location is resolved from it. Derived fixtures therefore set their own variables
    // first and call this afterwards. The variables set here are not restored, which is fine with
    // one test per process.
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under the xvfb wrapper";
        // Everything the application reads or writes stays in the test's directory.
        for (const char* name :
             {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "CLAUDE_CONFIG_DIR",
              "CODEX_HOME", "QUENFOLD_CLAUDE_STATUS_CACHE"}) {
            ::unsetenv(name);
        }
        ::setenv("HOME", m_dir.path().c_str(), 1);
        ::setenv("XDG_STATE_HOME", (m_dir.path() / "state").c_str(), 1);
        ::setenv("PATH", "/usr/bin:/bin", 1);
        m_logger = std::make_shared<qd::DiagnosticLogger>(
            qd::resolve_log_location(quenfold::common::Environment::current()));
        auto app = qd::build_desktop_app(m_logger);
        // On failure the message from the builder is printed and SetUp stops, so the test body
        // does not run without an application.
        ASSERT_TRUE(app) << app.error();
        m_app.emplace(std::move(*app));
    }

    ws::Window window(const std::string& label) const {
        auto found = m_app->handle().get_window(label);
        EXPECT_TRUE(found) << label;
        return *found;
    }

    // Waits until the page's own script ran, so the bridge is in place. Four web processes start
    // at once here, beside the browser tests under a parallel ctest, so the wait is generous.
    static bool page_ready(const ws::Window& w) { return qd::testing::page_ready(w, 30s); }

    // Invokes one command from the page and waits for its outcome: {ok: value} or {err: text}.
    static std::optional<json> invoke(const ws::Window& w, const std::string& command,
                                      const json& args) {
        // The outcome is cleared first so that an earlier answer cannot be taken for this one,
        // which also means one call at a time per page. A command without a result resolves to
        // undefined, which JSON would drop, so it is turned into null. Errors carry their `typeof`
        // as well, to show that pages get a plain string. The closing `true` gives the script a
        // simple value instead of a promise.
        evaluate(w, "window.__outcome = undefined; window.__QUENFOLD__.invoke(" +
                        json(command).dump() + ", " + args.dump() +
                        ").then(v => { window.__outcome = {ok: v === undefined ? null : v}; }, "
                        "e => { window.__outcome = {err: e, type: typeof e}; }); true");
        return qd::testing::await_outcome(w, 15s);
    }

    quenfold::testing::TempDir m_dir;
    std::shared_ptr<qd::DiagnosticLogger> m_logger;
    // Declared last so that it is destroyed first, while the logger and the directory it uses
    // still exist.
    std::optional<ws::App> m_app;
};

TEST_F(AppGuiTest, FourWindowsWithTheirPropertiesAndTheMainWindowNeverShown) {
    EXPECT_EQ(m_app->handle().window_labels(), k_labels);
    for (const auto& label : k_labels) {
        ASSERT_TRUE(page_ready(window(label))) << label;
    }
    // Values follow the member order of GtkWindowFacts: title, width, height, resizable,
    // decorated, skip_taskbar, transparent, centred. The main window is a bare 1x1 one kept off
    // the taskbar, in line with its never being shown.
    const std::map<std::string, GtkWindowFacts> expected = {
        {"quenfold://localhost/index.html", {"Quenfold", 1, 1, false, false, true, false, false}},
        {"quenfold://localhost/tray.html", {"Quenfold", 390, 320, false, false, true, true, false}},
        {"quenfold://localhost/history.html",
         {"Token History", 820, 760, true, false, false, true, true}},
        {"quenfold://localhost/settings.html",
         {"Settings", 900, 880, true, true, false, false, true}},
    };
    EXPECT_EQ(toplevel_facts(), expected);

    // The main page runs its periodic work hidden; the panel opened by a page does not show it.
    // Whatever section the page was on, showing the window opens it on General.
    evaluate(window("settings"), "window.showQuenfoldSettingsSection('about'); null");
    auto opened = invoke(window("main"), "show_settings", json::object());
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, json({{"ok", nullptr}}));
    // The command's answer may come before the window is mapped, so the loop runs on for a while.
    // The pause also gives a window that should stay hidden time to appear by mistake.
    run_for(500ms);
    // The fallback is the opposite of the expected value, here and in the loop below, so a
    // visibility query that fails cannot pass as a correct answer.
    EXPECT_EQ(window("settings").is_visible().value_or(false), true);
    EXPECT_EQ(evaluate(window("settings"),
                       "document.querySelector('.nav-button.active').dataset.section + ',' +"
                       " document.getElementById('section-general').hidden"),
              json("general,false"));
    for (const auto& label : {"main", "tray-panel", "token-history"}) {
        EXPECT_EQ(window(label).is_visible().value_or(true), false) << label;
    }
}

TEST_F(AppGuiTest, PagesReachTheEngineThroughEngineRequest) {
    const auto main = window("main");
    ASSERT_TRUE(page_ready(main));

    // The main page introduces itself to the engine as it loads, so the engine may be either.
    auto health = invoke(main, "engine_request", {{"method", "health"}});
    ASSERT_TRUE(health);
    auto expected = json::parse(R"({"ok": {"status": "starting", "protocolVersion": 1,
                                          "codexConnected": false}})");
    // Only the status may follow the engine's progress. The protocol version and the Codex flag
    // are still compared exactly, and a status other than `ready` is held against `starting`.
    if (health->contains("ok") && (*health)["ok"].value("status", "") == "ready") {
        expected["ok"]["status"] = "ready";
    }
    EXPECT_EQ(*health, expected);

    // The engine's own message, as plain text, and the failure in the log.
    const auto tray = window("tray-panel");
    ASSERT_TRUE(page_ready(tray));
    auto unknown =
        invoke(tray, "engine_request", {{"method", "no.such.method"}, {"params", nullptr}});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown,
              json({{"err", "Unsupported engine method: no.such.method"}, {"type", "string"}}));
    // The path follows from XDG_STATE_HOME as set in SetUp. In the line searched for below,
    // `error` stands before `method` because log fields are sorted by key.
    const std::string log =
        quenfold::testing::read_file(m_dir.path() / "state/quenfold/quenfold.log");
    EXPECT_NE(log.find(" level=ERROR category=engine message=\"Engine returned an error\" "
                       "error=\"Unsupported engine method: no.such.method\" "
                       "method=\"no.such.method\"\n"),
              std::string::npos)
        << log;

    // A call without a method never reaches the engine.
    auto missing = invoke(main, "engine_request", json::object());
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, json({{"err", "invalid args `method` for command `engine_request`: command "
                                      "engine_request missing required key method"},
                              {"type", "string"}}));
}

TEST_F(AppGuiTest, UnknownCommandsAreRejectedAndTheApplicationGoesOn) {
    const auto settings = window("settings");
    ASSERT_TRUE(page_ready(settings));
    // The first three differ from the real `quit_app` only by case or a space, so they show that
    // names are matched exactly. If one were trimmed or folded, it would quit the application
    // instead of giving this error.
    for (const std::string name : {"Quit_app", " quit_app", "quit_app ", "no_such_command"}) {
        auto outcome = invoke(settings, name, json::object());
        ASSERT_TRUE(outcome) << name;
        EXPECT_EQ(*outcome, json({{"err", "Command " + name + " not found"}, {"type", "string"}}));
    }
    // A known command from the same page must still be answered after the four rejections.
    auto info = invoke(settings, "desktop_app_info", json::object());
    ASSERT_TRUE(info);
    EXPECT_EQ(
        *info,
        json({{"ok",
               {{"version", quenfold::k_app_version}, {"buildNumber", quenfold::k_app_build}}}}));
}

// Order cannot be checked on the C++ side, because nlohmann::json sorts object members when it
// parses. The page's own object keeps the order in which the members arrived, so Object.keys is
// read there.
TEST_F(AppGuiTest, FixedRecordsReachThePageInTheirMemberOrder) {
    const auto settings = window("settings");
    ASSERT_TRUE(page_ready(settings));
    ASSERT_TRUE(invoke(settings, "platform_capabilities", json::object()));
    // Reads the outcome that the preceding invoke left on the page, so no other call may come in
    // between.
    EXPECT_EQ(evaluate(settings, "Object.keys(window.__outcome.ok).join(',')"),
              json("platform,displayName,trayPopupOnLeftClick,trayIconBadge,trayTitleIndicator,"
                   "trayTooltip,enhancedCollection,credentialStorage"));
    ASSERT_TRUE(invoke(settings, "desktop_app_info", json::object()));
    EXPECT_EQ(evaluate(settings, "Object.keys(window.__outcome.ok).join(',')"),
              json("version,buildNumber"));
}

// Status may be asked from any page, but installing depends on the window that calls. The two
// refusals below differ for that reason: the panel is turned away for what it is, the settings
// window only because no check has been made yet.
TEST_F(AppGuiTest, UpdateStatusFromAnyPageAndInstallOnlyFromTheSettings) {
    const auto main = window("main");
    const auto tray = window("tray-panel");
    const auto settings = window("settings");
    ASSERT_TRUE(page_ready(main));
    ASSERT_TRUE(page_ready(tray));
    ASSERT_TRUE(page_ready(settings));
    ASSERT_TRUE(invoke(main, "app_update_status", json::object()));
    EXPECT_EQ(
        evaluate(main, "JSON.stringify(window.__outcome.ok)"),
        json(R"({"state":"idle","currentVersion":")" + std::string(quenfold::k_app_version) +
             R"(","latestVersion":null,)"
             R"("latestBuildNumber":null,"publishedAt":null,"notes":null,"notesZhCn":null,)"
             R"("lastCheckedAt":null,"downloadedBytes":null,"totalBytes":null,"error":null})"));
    EXPECT_EQ(invoke(tray, "app_update_install", json::object()),
              json({{"err", "Updates can be installed only from the settings window."},
                    {"type", "string"}}));
    EXPECT_EQ(invoke(settings, "app_update_install", json::object()),
              json({{"err", "Check for updates before installing."}, {"type", "string"}}));
}

TEST_F(AppGuiTest, QuitAppFromAPageEndsTheLoopWithZero) {
    const auto tray = window("tray-panel");
    ASSERT_TRUE(page_ready(tray));
    // The request is made before run() is entered, so the application has to remember it and leave
    // the loop at once.
    auto outcome = invoke(tray, "quit_app", json::object());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, json({{"ok", nullptr}}));

    // A loop that did not take the request would be ended by this guard with another code.
    auto handle = m_app->handle();
    // The callback is a plain C function pointer and cannot capture, so the handle travels as its
    // data argument and must live until run() has returned. If the quit request were lost, run()
    // would return 77 after ten seconds and fail the test instead of hanging.
    const guint guard = g_timeout_add_seconds(
        10,
        [](gpointer data) {
            EXPECT_TRUE(static_cast<ws::AppHandle*>(data)->request_exit(77));
            return G_SOURCE_REMOVE;
        },
        &handle);
    EXPECT_EQ(m_app->run(), 0);
    // Takes the timer away while the handle it points to still exists.
    g_source_remove(guard);
}

// A Claude Code whose statistics file holds two days: the history window, opened for it from the
// panel, shows that provider's weeks from the real engine.
class HistoryGuiTest : public AppGuiTest {
  protected:
    // The statistics are installed before the base class builds the application. The temporary
    // directory is a member and already exists at this point, and the base SetUp makes that same
    // directory HOME while leaving CLAUDE_BINARY alone.
    void SetUp() override {
        qd::testing::install_stats_only_claude(m_dir.path(), R"({"dailyModelTokens": [
            {"date": "2026-03-02", "tokensByModel": {"claude-sonnet": 1000, "claude-haiku": 200}},
            {"date": "2026-03-10", "tokensByModel": {"claude-sonnet": 800}}]})");
        AppGuiTest::SetUp();
    }
    void TearDown() override { ::unsetenv("CLAUDE_BINARY"); }
};

TEST_F(HistoryGuiTest, ShowTokenHistoryOpensTheWindowOnThatProvidersData) {
    const auto main = window("main");
    const auto tray = window("tray-panel");
    const auto history = window("token-history");
    ASSERT_TRUE(page_ready(main));
    ASSERT_TRUE(page_ready(tray));
    ASSERT_TRUE(page_ready(history));
    // The engine answers history from its last snapshot, which the main page's cycle or this
    // refresh takes.
    auto refreshed =
        invoke(main, "engine_request",
               {{"method", "snapshots.refresh"},
                {"params",
                 {{"providerIds", {"claude_code"}}, {"instanceId", "default"}, {"force", true}}}});
    ASSERT_TRUE(refreshed);
    ASSERT_TRUE(refreshed->contains("ok")) << refreshed->dump();

    auto opened = invoke(tray, "show_token_history",
                         {{"providerId", "claude_code"}, {"instanceId", "default"}});
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, json({{"ok", nullptr}}));
    // One script gathers all the facts in a single answer, so they describe the same moment of the
    // page. A missing total becomes null instead of throwing.
    const std::string shown =
        "JSON.stringify({content: !document.getElementById('history-content').hidden,"
        " type: document.getElementById('history-account-type').textContent,"
        " error: document.getElementById('history-error-message').textContent,"
        " cards: Array.from(document.querySelectorAll('.period-card'), c => c.dataset.period),"
        " total: (document.querySelector('.detail-total') || {}).textContent || null})";
    std::optional<json> page;
    // Waits only for the content to be shown; the full comparison comes afterwards, so a wrong
    // value is reported as a difference and not as a timeout. The last answer is kept for the
    // failure message.
    EXPECT_TRUE(run_until(
        [&] {
            page = evaluate(history, shown);
            return page && page->is_string() &&
                   json::parse(page->get<std::string>()).value("content", false);
        },
        15s))
        << (page ? page->dump() : "no answer");
    ASSERT_TRUE(page && page->is_string());
    // Weeks start on Sunday and the newest comes first. 2026-03-10 is a Tuesday and falls in the
    // week of 03-08; 2026-03-02 is a Monday and falls in that of 03-01. The total belongs to the
    // newest week, 800 tokens, not to the older one with 1000 + 200 = 1200.
    EXPECT_EQ(json::parse(page->get<std::string>()),
              json::parse(R"({"content": true, "type": "Claude Code", "error": "",
                              "cards": ["2026-03-08", "2026-03-01"], "total": "800 tokens"})"));
    EXPECT_EQ(history.is_visible().value_or(false), true);
    EXPECT_EQ(tray.is_visible().value_or(true), false);
}

// An update host on loopback that offers a newer version: a check started from another window
// reaches the settings window's About section only through the updater's status events.
class AboutUpdateGuiTest : public AppGuiTest {
  protected:
    void SetUp() override {
        // Only its form is checked before a download, so any well-formed signature will do.
        const std::string signature = quenfold::common::base64_encode(
            "untrusted comment: signature\n" +
            quenfold::common::base64_encode("ED" + std::string(72, '\x01')) +
            "\ntrusted comment: timestamp:1 file:pkg\n" +
            quenfold::common::base64_encode(std::string(64, '\x02')) + "\n");
        // The artifact key carries the architecture this test was built for, so the manifest
        // offers a package for the running machine. The version has to stay above the
        // application's own, or the check would find no update.
        const json manifest = {
            {"schemaVersion", 1},
            {"version", "v0.1.14"},
            {"buildNumber", "202612170001"},
            {"publishedAt", "2026-12-17T00:00:00Z"},
            {"notes", "Fixes."},
            {"artifacts",
             {{"linux-" + std::string(quenfold::testing::k_build_architecture) + "-deb",
               {{"url", "https://127.0.0.1/q.deb"},
                {"sha256", std::string(64, 'a')},
                {"format", "deb"},
                {"signature", signature}}}}}};
        m_host.server().Get(
            "/fennow/quenfold/latest.json",
            [body = manifest.dump()](const httplib::Request&, httplib::Response& response) {
                response.set_content(body, "application/json");
            });
        ::setenv("QUENFOLD_UPDATE_ORIGIN", m_host.base_url().c_str(), 1);
        ::setenv("SSL_CERT_FILE", m_host.ca_file().c_str(), 1);
        // Comes last, so that the route is in place and the update origin and CA file are in the
        // environment when the application is built.
        AppGuiTest::SetUp();
    }
    void TearDown() override {
        ::unsetenv("QUENFOLD_UPDATE_ORIGIN");
        ::unsetenv("SSL_CERT_FILE");
    }

    // Constructed before SetUp runs, so its address and CA file are known there.
    quenfold::testing::HttpsServer m_host;
};

TEST_F(AboutUpdateGuiTest, AnUpdateStatusEventFromTheUpdaterChangesTheAboutSection) {
    const auto main = window("main");
    const auto settings = window("settings");
    ASSERT_TRUE(page_ready(main));
    ASSERT_TRUE(page_ready(settings));
    // The section stays closed: opening it would start a check of the page's own.
    const std::string about =
        "JSON.stringify({button: document.getElementById('update-button').textContent,"
        " state: document.getElementById('update-button').dataset.state || null,"
        " primary: document.getElementById('update-button').classList.contains('primary-button'),"
        " detail: document.getElementById('update-detail').textContent,"
        " latest: document.getElementById('latest-note').hidden ? null :"
        " document.getElementById('latest-note').textContent})";
    const json idle = json::parse(R"({"button": "Check for updates", "state": "idle",
        "primary": false, "detail": "", "latest": null})");
    std::optional<json> seen;
    // The idle state must be seen first. Without it, the later change could not be told from a
    // page that had started out that way.
    ASSERT_TRUE(run_until(
        [&] {
            auto value = evaluate(settings, about);
            seen = value && value->is_string() ? json::parse(value->get<std::string>()) : json();
            return *seen == idle;
        },
        15s))
        << (seen ? seen->dump() : "no answer");

    // The check runs for the main window; the settings page hears of it only by the event.
    auto checked = invoke(main, "app_update_check", {{"force", true}});
    ASSERT_TRUE(checked);
    ASSERT_EQ((*checked)["ok"].value("state", ""), "update_available") << checked->dump();
    const json available = json::parse(R"({"button": "Update", "state": "update_available",
        "primary": true, "detail": "A new version is ready to download.",
        "latest": "Latest version: v0.1.14"})");
    // The event reaches the settings page separately from the answer given to the main window, so
    // the section may still show the old state here and is polled again.
    EXPECT_TRUE(run_until(
        [&] {
            auto value = evaluate(settings, about);
            seen = value && value->is_string() ? json::parse(value->get<std::string>()) : json();
            return *seen == available;
        },
        15s))
        << (seen ? seen->dump() : "no answer");
}

} // namespace
