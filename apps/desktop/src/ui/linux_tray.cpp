/*
 * Gives the application its tray icon on Linux by one of two routes: a GTK status icon, or the
 * shell's native tray icon with a menu when the first cannot be made. A successful
 * create_status_icon registers a StatusIconState, and update_tray_indicator looks for that state
 * to choose the route. The GTK objects sit in one shared slot that belongs to the main thread, so
 * updates are sent there through run_on_main. A hold on the tooltip is remembered in the same slot
 * and survives later updates.
 */
#include "linux_tray.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <quenfold/webshell/gobject.hpp>

#include "diagnostic_log.hpp"
#include "tray_panel.hpp"

namespace quenfold::desktop {

namespace {

using webshell::GObjectPtr;

// The status icon and the pixbuf of the default icon. Main thread only: both are GTK objects
// bound to it. Filled once by setup and kept for the whole run.
struct StatusIconSlot {
    GObjectPtr<GtkStatusIcon> icon;
    // Kept so that an update without a badge can put the default icon back without converting it
    // again.
    GObjectPtr<GdkPixbuf> default_pixbuf;
    // Written by hold_status_icon_tooltip and applied again by update_status_icon after each new
    // text.
    bool tooltip_held = false;
};

StatusIconSlot& status_icon_slot() {
    static StatusIconSlot slot;
    return slot;
}

// GTK calls this from C code, through which a C++ exception must not unwind, so both handlers end
// it here. `data` is the heap copy of the handle made when the signal was connected.
void on_status_icon_activate(GtkStatusIcon* icon, gpointer data) {
    try {
        handle_status_icon_activate(icon, *static_cast<const webshell::AppHandle*>(data));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Quenfold tray activation failed: %s\n", e.what());
    } catch (...) {
        std::fputs("Quenfold tray activation failed\n", stderr);
    }
}

std::optional<webshell::RgbaImage> to_rgba_image(std::optional<TrayBadgeImage> badge) {
    if (!badge) {
        return std::nullopt;
    }
    return webshell::RgbaImage{std::move(badge->rgba), badge->width, badge->height};
}

// Updates the native icon. It takes no tooltip, so that stays at the text given in
// setup_tray_icon.
BodyResult update_fallback_indicator(const webshell::AppHandle& app,
                                     std::optional<TrayBadgeImage> badge,
                                     const std::optional<std::string>& title) {
    const auto tray = app.tray_by_id(k_tray_icon_id);
    if (!tray) {
        return tl::unexpected(std::string("Quenfold tray icon is unavailable."));
    }
    auto image = to_rgba_image(std::move(badge));
    // No badge means going back to the default icon, not leaving the last badge in place.
    if (!image) {
        image = app.default_window_icon();
        if (!image) {
            return tl::unexpected(std::string("Quenfold default tray icon is unavailable."));
        }
    }
    if (auto set = tray->set_icon(*image); !set) {
        return tl::unexpected("Could not update Quenfold tray badge: " + set.error().message);
    }
    // The icon is already changed at this point, so a title error can be returned while the new
    // badge is showing. An absent or blank title is passed on as none.
    if (auto set = tray->set_title(tray_indicator_label(title)); !set) {
        return tl::unexpected("Could not update Quenfold tray title: " + set.error().message);
    }
    return nlohmann::ordered_json(nullptr);
}

} // namespace

// The result is the reason for failure, and an empty optional means success; setup_tray_icon
// relies on this sense.
std::optional<std::string> create_status_icon(const webshell::AppHandle& app,
                                              const common::Environment& env) {
    // GtkStatusIcon works through the X11 tray protocol, so a Wayland session without XWayland,
    // which has no DISPLAY, takes the fallback.
    if (!env.contains("DISPLAY")) {
        return "The direct-click Linux tray icon requires X11/XWayland.";
    }
    const auto& icon = app.default_window_icon();
    if (!icon) {
        return "Quenfold default tray icon is unavailable.";
    }
    auto pixbuf = webshell::pixbuf_from_rgba(*icon);
    // GtkStatusIcon is deprecated in GTK 3; these markers silence the warnings for the calls
    // between them.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GObjectPtr<GtkStatusIcon> status(pixbuf ? gtk_status_icon_new() : nullptr);
    // A failed pixbuf conversion also leaves `status` null, so both failures end in this one
    // error.
    if (!status) {
        return "Could not create the Linux GTK tray icon.";
    }
    gtk_status_icon_set_from_pixbuf(status.get(), pixbuf.get());
    gtk_status_icon_set_tooltip_text(status.get(), to_gtk_text(k_tray_default_text).c_str());
    gtk_status_icon_set_title(status.get(), to_gtk_text(k_tray_default_text).c_str());
    // The handler owns its own copy of the handle, and the destroy callback deletes it when GLib
    // drops the closure.
    g_signal_connect_data(
        status.get(), "activate", G_CALLBACK(on_status_icon_activate), new webshell::AppHandle(app),
        [](gpointer data, GClosure*) { delete static_cast<webshell::AppHandle*>(data); },
        GConnectFlags{});
    gtk_status_icon_set_visible(status.get(), TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS

    auto& slot = status_icon_slot();
    if (slot.icon) {
        return "Quenfold Linux tray was already initialized.";
    }
    slot.icon = std::move(status);
    slot.default_pixbuf = std::move(pixbuf);
    // Comes after the slot is filled, because update_tray_indicator takes the presence of this
    // state as proof that the GTK icon exists.
    app.manage(std::make_shared<StatusIconState>(StatusIconState{app}));
    return std::nullopt;
}

// Null until create_status_icon has succeeded. The slot keeps ownership, so the caller must not
// unref the pointer.
GtkStatusIcon* status_icon() {
    return status_icon_slot().icon.get();
}

tl::expected<void, std::string> setup_tray_icon(const webshell::AppHandle& app,
                                                const std::shared_ptr<DiagnosticLogger>& logger,
                                                const common::Environment& env) {
    const auto error = create_status_icon(app, env);
    if (!error) {
        return {};
    }
    // The logger may be null; the line on stderr is written either way.
    if (logger) {
        logger->write_entry("WARN", "app",
                            "Linux status notifier unavailable; using native tray fallback",
                            {{"error", *error}});
    }
    std::fprintf(stderr, "%s; falling back to the native tray icon.\n", error->c_str());

    webshell::TrayIconOptions options;
    options.id = k_tray_icon_id;
    options.icon = app.default_window_icon();
    options.tooltip = std::string(k_tray_default_text);
    // The indicator reports no plain left click, so the panel and the settings are reached
    // through its menu.
    options.menu = {{k_tray_menu_open, "Open Quenfold"},
                    {k_tray_menu_settings, "Settings"},
                    {k_tray_menu_quit, "Quit"}};
    // Weak: the shell keeps this handler, and a strong handle would keep the shell alive.
    options.on_event = [weak = webshell::WeakAppHandle(app)](const webshell::TrayIconEvent& event) {
        if (auto strong = weak.lock()) {
            on_tray_icon_event(*strong, event);
        }
    };
    // An error leaves this function only when both routes have failed.
    if (auto tray = app.create_tray_icon(std::move(options)); !tray) {
        return tl::unexpected(tray.error().message);
    }
    return {};
}

// Has to run on the main thread, since it touches the slot and GTK.
void update_status_icon(const std::string& tooltip, std::optional<TrayBadgeImage> badge) {
    GObjectPtr<GdkPixbuf> badge_pixbuf;
    if (badge) {
        // If the conversion yields no pixbuf, the default icon is shown below and no error is
        // raised.
        badge_pixbuf = webshell::pixbuf_from_rgba(
            webshell::RgbaImage{std::move(badge->rgba), badge->width, badge->height});
    }
    auto& slot = status_icon_slot();
    if (!slot.icon) {
        return;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_from_pixbuf(slot.icon.get(),
                                    badge_pixbuf ? badge_pixbuf.get() : slot.default_pixbuf.get());
    gtk_status_icon_set_tooltip_text(slot.icon.get(), to_gtk_text(tooltip).c_str());
    // Setting a text turns the tooltip on again.
    if (slot.tooltip_held) {
        gtk_status_icon_set_has_tooltip(slot.icon.get(), FALSE);
    }
    gtk_status_icon_set_title(slot.icon.get(), to_gtk_text(k_tray_default_text).c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
}

void hold_status_icon_tooltip(bool held) {
    auto& slot = status_icon_slot();
    // Stored before the icon check, so a hold set while there is no icon is still honoured by a
    // later update_status_icon.
    slot.tooltip_held = held;
    if (!slot.icon) {
        return;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_has_tooltip(slot.icon.get(), held ? FALSE : TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (held) {
        // A tooltip already on screen stays until GTK asks the icon again.
        gtk_tooltip_trigger_tooltip_query(gdk_display_get_default());
    }
}

BodyResult update_tray_indicator(const webshell::AppHandle& app, const std::string& tooltip,
                                 std::optional<TrayBadgeImage> badge,
                                 const std::optional<std::string>& title) {
    // Checked ahead of the choice of route, so both routes refuse the same badges with the same
    // text.
    if (badge) {
        if (auto rejected = check_tray_badge(*badge)) {
            return tl::unexpected(std::move(*rejected));
        }
    }
    if (!app.state<StatusIconState>()) {
        return update_fallback_indicator(app, std::move(badge), title);
    }
    const std::string text = status_icon_tooltip(tooltip);
    // The lambda borrows `text` and `badge` by reference, so this depends on run_on_main returning
    // only once the lambda can no longer run. The badge may be moved from afterwards and must not
    // be read again.
    auto done = app.run_on_main([&] { update_status_icon(text, std::move(badge)); });
    if (!done) {
        return tl::unexpected("Could not update the Linux tray icon: " + done.error().message);
    }
    return nlohmann::ordered_json(nullptr);
}

} // namespace quenfold::desktop
