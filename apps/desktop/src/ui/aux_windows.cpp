/*
 * Shows, hides, retitles and drags the settings and token-history windows. Windows are looked up
 * by label on each call and no handle is kept between calls. Both show functions end in
 * show_auxiliary_window, which holds the order of the steps. A missing window is an error where
 * the action needs one, and a success for hiding and retitling.
 */
#include "aux_windows.hpp"

#include "window_texts.hpp"

namespace quenfold::desktop {

namespace {

tl::unexpected<std::string> failed(const webshell::Error& error) {
    return tl::unexpected(error.message);
}

std::optional<webshell::Window> find(const webshell::AppHandle& app, std::string_view label) {
    return app.get_window(std::string(label));
}

} // namespace

WindowResult show_auxiliary_window(const webshell::AppHandle& app, const std::string& label) {
    // Hiding the panel is best effort: its failure does not stop the window from showing. It also
    // happens before the lookup, so the panel goes away even when the window turns out to be
    // missing.
    if (const auto panel = find(app, k_tray_panel_label)) {
        (void)panel->hide();
    }
    const auto window = find(app, label);
    if (!window) {
        return tl::unexpected(window_not_created(label));
    }
    // Sent before showing, so the page starts its work while the window maps.
    if (const auto script = activation_script(label)) {
        (void)window->eval(std::string(*script));
    }
    // The first failing step ends the sequence and earlier steps are not undone, so a focus error
    // can come back for a window that is already visible.
    if (auto shown = window->show(); !shown) {
        return failed(shown.error());
    }
    if (auto restored = window->unminimize(); !restored) {
        return failed(restored.error());
    }
    if (auto focused = window->set_focus(); !focused) {
        return failed(focused.error());
    }
    return {};
}

WindowResult show_settings(const webshell::AppHandle& app) {
    return show_auxiliary_window(app, std::string(k_settings_label));
}

WindowResult show_token_history(const webshell::AppHandle& app,
                                const std::optional<std::string>& provider_id,
                                const std::optional<std::string>& instance_id) {
    const std::string label(k_token_history_label);
    const auto window = find(app, label);
    // Handing the missing window on gives the same not-created error as for the settings, without
    // a script to send.
    if (!window) {
        return show_auxiliary_window(app, label);
    }
    // Unlike the activation script, a failure here counts and returns before the window is raised,
    // so the page is not brought forward without having been sent the requested provider.
    if (auto sent = window->eval(history_provider_script(provider_id, instance_id)); !sent) {
        return failed(sent.error());
    }
    return show_auxiliary_window(app, label);
}

WindowResult set_settings_title(const webshell::AppHandle& app, const std::string& title) {
    const auto window = find(app, k_settings_label);
    // The title is not kept for later: with no settings window the call succeeds and changes
    // nothing.
    if (!window) {
        return {};
    }
    if (auto set = window->set_title(settings_window_title(title)); !set) {
        return failed(set.error());
    }
    return {};
}

WindowResult hide_auxiliary_window(const webshell::AppHandle& app, const std::string& label) {
    // The label is checked before the lookup, so other windows, such as the tray panel, cannot be
    // hidden by passing their label.
    if (!is_auxiliary_label(label)) {
        return tl::unexpected(std::string("Only auxiliary Quenfold windows may be hidden."));
    }
    const auto window = find(app, label);
    if (!window) {
        return {};
    }
    if (auto hidden = window->hide(); !hidden) {
        return failed(hidden.error());
    }
    return {};
}

WindowResult start_history_window_drag(const webshell::AppHandle& app) {
    const auto window = find(app, k_token_history_label);
    if (!window) {
        return tl::unexpected(window_not_created(k_token_history_label));
    }
    if (auto started = window->start_dragging(); !started) {
        return failed(started.error());
    }
    return {};
}

} // namespace quenfold::desktop
