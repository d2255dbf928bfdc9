// The application as the program builds it, with its real engine fed by fake `codex` and
// `claude` programs, under a window manager and a system tray: a click on the tray icon shows the
// panel with the agents' cards, and the badge the panel draws becomes the tray icon.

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

namespace qd = quenfold::desktop;
namespace ws = quenfold::webshell;
using nlohmann::json;
using ws::testing::evaluate;
using ws::testing::run_until;
using namespace std::chrono_literals;

namespace {

constexpr auto k_wait = 30s;

// What the panel shows: each card's provider, identity, status and metrics.
const char* k_cards_script = R"(JSON.stringify(Array.from(
  document.querySelectorAll('#agent-cards .agent-card'), (card) => ({
    provider: card.dataset.provider,
    name: card.querySelector('.card-name').textContent,
    account: card.querySelector('.card-account').textContent,
    meta: (card.querySelector('.card-meta') || {}).textContent || '',
    status: card.querySelector('.status-pill').textContent,
    metrics: Array.from(card.querySelectorAll('.metric'), (m) => [
      m.querySelector('.metric-title').textContent,
      m.querySelector('.metric-value').textContent,
      m.querySelector('.metric-value').style.color,
      m.querySelector('.metric-caption').textContent.replace(/^Resets .+$/, 'Resets …')]),
    reset: (card.querySelector('.reset-credit') || {}).textContent || ''}))))";

class ProgramTrayGuiTest : public qd::testing::ProgramOnDesktopTest {
  protected:
    ProgramTrayGuiTest() : ProgramOnDesktopTest(false) {}

    static bool page_ready(const ws::Window& w) { return qd::testing::page_ready(w, k_wait); }

    // Runs a script that settles a promise into window.__outcome and waits for it.
    static std::optional<json> await_script(const ws::Window& w, const std::string& promise) {
        evaluate(w, "window.__outcome = undefined; (" + promise +
                        ").then(v => { window.__outcome = {ok: v === undefined ? null : v}; },"
                        " e => { window.__outcome = {err: String(e)}; }); true");
        return qd::testing::await_outcome(w, k_wait);
    }
};

TEST_F(ProgramTrayGuiTest, TrayClickShowsTheEnginesCardsAndTheBadgeBecomesTheIcon) {
    const auto main = window("main");
    const auto panel = window("tray-panel");
    ASSERT_TRUE(page_ready(main));
    ASSERT_TRUE(page_ready(panel));
    // The engine collects both agents once, as the main page's cycle does.
    const auto refreshed = await_script(
        main, R"(window.__QUENFOLD__.invoke('engine_request', {method: 'snapshots.refresh',
            params: {providerIds: ['claude_code', 'codex'], instanceId: 'default', force: true}})
            .then((r) => r.snapshots.map((s) => s.providerId + ':' + (s.warnings || []).length)))");
    ASSERT_TRUE(refreshed);
    ASSERT_EQ(*refreshed, json({{"ok", {"claude_code:0", "codex:0"}}})) << refreshed->dump();

    const auto centre = qd::testing::DesktopSession::settled_icon_centre(qd::status_icon(), k_wait);
    ASSERT_TRUE(centre) << "the tray icon never settled in the tray";
    EXPECT_GT(centre->first, qd::testing::k_tray_left);
    ASSERT_FALSE(panel.is_visible().value_or(true));
    ASSERT_TRUE(qd::testing::DesktopSession::click_at(centre->first, centre->second, k_wait));
    ASSERT_TRUE(run_until([&] { return panel.is_visible().value_or(false); }, k_wait));

    const json expected = json::parse(R"json([
      {"provider": "claude_code", "name": "Claude Code", "account": "ben@example.com",
       "meta": "MAX · Claude.ai", "status": "Updated",
       "metrics": [["5 hour quota", "60%", "rgb(26, 199, 63)", "Resets …"],
                   ["Latest daily tokens", "800", "", "2026-03-10"]],
       "reset": ""},
      {"provider": "codex", "name": "Codex", "account": "ann@example.com",
       "meta": "PLUS · ChatGPT", "status": "Updated",
       "metrics": [["5 hour quota", "75%", "rgb(26, 199, 63)", "Resets …"],
                   ["Latest daily tokens", "1.5K", "", "2026-01-03"]],
       "reset": "Usage reset 1 totalNo expiry"}])json");
    std::optional<json> cards;
    EXPECT_TRUE(run_until(
        [&] {
            const auto shown = evaluate(panel, k_cards_script);
            cards = shown && shown->is_string() ? json::parse(shown->get<std::string>()) : json();
            return *cards == expected;
        },
        k_wait))
        << (cards ? cards->dump(2) : "no answer");
    EXPECT_EQ(evaluate(panel, "document.getElementById('agent-count').textContent"),
              json("2 agents"));

    // Both agents report quotas, so the page's badge and tooltip reach the status icon: every
    // frame is a five-hour window above half, drawn in the same green.
    GtkStatusIcon* icon = qd::status_icon();
    const auto badge_shown = [icon] {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GdkPixbuf* shown = gtk_status_icon_get_pixbuf(icon);
        G_GNUC_END_IGNORE_DEPRECATIONS
        return shown != nullptr && gdk_pixbuf_get_width(shown) == 64;
    };
    ASSERT_TRUE(run_until(badge_shown, k_wait));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkPixbuf* badge = gtk_status_icon_get_pixbuf(icon);
    gchar* tooltip = gtk_status_icon_get_tooltip_text(icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
    EXPECT_STREQ(tooltip, "Quenfold\nClaude Code · 5h · 60%\nCodex · 5h · 75%");
    g_free(tooltip);
    ASSERT_EQ(gdk_pixbuf_get_height(badge), 64);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(badge));
    const guint8* pixels = gdk_pixbuf_read_pixels(badge);
    const int stride = gdk_pixbuf_get_rowstride(badge);
    const auto pixel = [&](int x, int y) {
        const guint8* p = pixels + y * stride + x * 4;
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    // Above the label, inside the rounded square; the corner outside it stays transparent.
    EXPECT_EQ(pixel(32, 4), (std::vector<int>{26, 199, 63, 255}));
    EXPECT_EQ(pixel(0, 0)[3], 0);
}

} // namespace
