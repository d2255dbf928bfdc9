#include "tray_panel.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <quenfold/common/result.hpp>

#include "aux_windows.hpp"
#include "diagnostic_log.hpp"
#include "dropped_files.hpp"
#include "linux_tray.hpp"
#include "tray_placement.hpp"
#include "window_texts.hpp"

namespace quenfold::desktop {

namespace {

tl::unexpected<std::string> failed(const webshell::Error& error) {
    return tl::unexpected(error.message);
}

void report_toggle_failure(const std::string& error) {
    std::fprintf(stderr, "Could not toggle Quenfold tray panel: %s\n", error.c_str());
}

void mark_shown(const webshell::AppHandle& app) {
    if (auto state = app.state<TrayPanelState>()) {
        state->mark_shown();
    }
}

// Against the nearest monitor edge; any step that fails leaves the panel where it was shown.
void place_next_to(const webshell::AppHandle& app, const webshell::Window& panel, double x,
                   double y) {
    const auto size = panel.outer_size();
    if (!size) {
        return;
    }
    const auto found = app.monitor_from_point(x, y);
    if (!found || !*found) {
        return;
    }
    const webshell::Monitor& m = **found;
    const PlacementMonitor monitor{m.position.x,           m.position.y,
                                   m.size.width,           m.size.height,
                                   m.work_area_position.x, m.work_area_position.y,
                                   m.work_area_size.width, m.work_area_size.height,
                                   m.scale_factor};
    const auto at = place_tray_panel(x, y, size->width, size->height, monitor);
    (void)panel.set_position({at.x, at.y});
}

tl::expected<webshell::Window, std::string> find_panel(const webshell::AppHandle& app) {
    if (auto panel = app.get_window(std::string(k_tray_panel_label))) {
        return std::move(*panel);
    }
    return tl::unexpected(window_not_created(k_tray_panel_label));
}

// A visible panel is hidden: the outcome of that hide. None when it was not visible; a failed
// visibility query counts as not visible.
std::optional<WindowResult> hide_if_visible(const webshell::Window& panel) {
    const auto visible = panel.is_visible();
    if (!visible || !*visible) {
        return std::nullopt;
    }
    if (auto hidden = panel.hide(); !hidden) {
        return failed(hidden.error());
    }
    return WindowResult{};
}

// Hides on a pool thread so the event handler never waits for the toolkit.
void hide_later(const std::optional<webshell::AppHandle>& app, const webshell::Window& window) {
    if (app && app->spawn_blocking([window] { (void)window.hide(); })) {
        return;
    }
    // No pool (not attached yet, or shutting down): this is the main thread, so hide at once.
    (void)window.hide();
}

// Runs a whole show or toggle as one step on the main thread, where every hide runs too: a hide
// asked for meanwhile (focus loss, a second click, opening the settings) lands before or after
// it, never between the show and the focus, which would show the panel again.
template <class Step> WindowResult in_one_main_step(const webshell::AppHandle& app, Step step) {
    auto outcome = app.run_on_main(step);
    if (!outcome) {
        return failed(outcome.error());
    }
    return std::move(*outcome);
}

} // namespace

WindowResult show_tray_panel(const webshell::AppHandle& app, double x, double y) {
    return in_one_main_step(app, [&]() -> WindowResult {
        QF_TRY_ASSIGN(const auto panel, find_panel(app));
        if (auto hidden = hide_if_visible(panel)) {
            return *hidden;
        }
        mark_shown(app);
        if (auto shown = panel.show(); !shown) {
            return failed(shown.error());
        }
        place_next_to(app, panel, x, y);
        (void)panel.set_always_on_top(true);
        (void)panel.set_focus();
        return {};
    });
}

void toggle_tray_panel(const webshell::AppHandle& app,
                       std::optional<webshell::PointerPosition> anchor) {
    if (anchor) {
        if (const auto shown = show_tray_panel(app, anchor->x, anchor->y); !shown) {
            report_toggle_failure(shown.error());
        }
        return;
    }
    const auto toggled = in_one_main_step(app, [&]() -> WindowResult {
        QF_TRY_ASSIGN(const auto panel, find_panel(app));
        if (auto hidden = hide_if_visible(panel)) {
            return *hidden;
        }
        if (auto centred = panel.center(); !centred) {
            return failed(centred.error());
        }
        mark_shown(app);
        if (auto shown = panel.show(); !shown) {
            return failed(shown.error());
        }
        (void)panel.set_always_on_top(true);
        (void)panel.set_focus();
        return {};
    });
    if (!toggled) {
        report_toggle_failure(toggled.error());
    }
}

void handle_tray_icon_click(const webshell::AppHandle& app, webshell::PointerPosition position) {
    const auto shown = show_tray_panel(app, position.x, position.y);
    if (shown) {
        return;
    }
    if (auto logger = app.state<DiagnosticLogger>()) {
        logger->write_entry("ERROR", "ui", "Could not toggle tray panel",
                            {{"error", shown.error()}});
    }
    report_toggle_failure(shown.error());
}

void handle_status_icon_activate(GtkStatusIcon* icon, const webshell::AppHandle& app) {
    std::optional<webshell::PointerPosition> anchor;
    GdkRectangle area{};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const bool has_area = gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr) != FALSE;
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (has_area && area.width > 0 && area.height > 0) {
        const double x = static_cast<double>(area.x) + static_cast<double>(area.width) * 0.5;
        const double y = static_cast<double>(area.y) + static_cast<double>(area.height) * 0.5;
        if (x != 0 || y != 0) {
            anchor = webshell::PointerPosition{x, y};
        }
    }
    if (!anchor) {
        const auto pointer = app.pointer_position();
        if (pointer && (pointer->x != 0 || pointer->y != 0)) {
            anchor = *pointer;
        }
    }
    (void)app.spawn_blocking([app, anchor] { toggle_tray_panel(app, anchor); });
}

void on_tray_icon_event(const webshell::AppHandle& app, const webshell::TrayIconEvent& event) {
    using Kind = webshell::TrayIconEvent::Kind;
    if (event.kind == Kind::Click) {
        if (event.button == webshell::MouseButton::Left &&
            event.button_state == webshell::MouseButtonState::Up) {
            const auto position = event.position;
            (void)app.spawn_blocking([app, position] { handle_tray_icon_click(app, position); });
        }
        return;
    }
    if (event.menu_item_id == k_tray_menu_open) {
        // The menu item stands in for the click the indicator cannot report.
        const auto position = event.position;
        (void)app.spawn_blocking([app, position] {
            if (position.x == 0 && position.y == 0) {
                toggle_tray_panel(app, std::nullopt);
            } else {
                handle_tray_icon_click(app, position);
            }
        });
    } else if (event.menu_item_id == k_tray_menu_settings) {
        (void)app.spawn_blocking([app] {
            if (auto shown = show_settings(app); !shown) {
                std::fprintf(stderr, "Could not open Quenfold settings: %s\n",
                             shown.error().c_str());
            }
        });
    } else if (event.menu_item_id == k_tray_menu_quit) {
        if (!app.request_exit(0)) {
            std::exit(0);
        }
    }
}

WindowResult resize_tray_panel(const webshell::AppHandle& app, double height) {
    QF_TRY_ASSIGN(const auto panel, find_panel(app));
    if (auto resized = panel.set_size({k_tray_panel_width, tray_panel_height(height)}); !resized) {
        return failed(resized.error());
    }
    return {};
}

struct WindowEvents::Shared {
    // Weak: the shell owns this handler, and a strong handle would keep the shell alive.
    webshell::WeakAppHandle app;
};

WindowEvents::WindowEvents() : m_shared(std::make_shared<Shared>()) {}

void WindowEvents::attach(const webshell::AppHandle& app) const {
    m_shared->app = webshell::WeakAppHandle(app);
}

void WindowEvents::operator()(const webshell::Window& window, webshell::WindowEvent& event) const {
    const std::optional<webshell::AppHandle> app = m_shared->app.lock();
    switch (event.kind()) {
    case webshell::WindowEventKind::CloseRequested:
        // Windows live for the whole run: closing one only hides it.
        event.prevent_close();
        hide_later(app, window);
        return;
    case webshell::WindowEventKind::Focused:
        if (event.focused() || window.label() != k_tray_panel_label || !app) {
            return;
        }
        {
            // The focus the panel loses right after showing is the click that opened it.
            const auto state = app->state<TrayPanelState>();
            if (!state || state->should_hide_on_focus_loss()) {
                hide_later(app, window);
            }
        }
        return;
    case webshell::WindowEventKind::VisibilityChanged:
        // The status icon's tooltip would open over the panel's header and take the first
        // click meant for its buttons.
        if (window.label() == k_tray_panel_label) {
            hold_status_icon_tooltip(event.visible());
        }
        return;
    case webshell::WindowEventKind::Destroyed:
        return;
    case webshell::WindowEventKind::FilesDropped:
        // What the page may then read: only these paths, from this window.
        if (app) {
            if (const auto dropped = app->state<DroppedFiles>()) {
                dropped->grant(window.label(), event.paths());
            }
        }
        return;
    }
}

} // namespace quenfold::desktop
