#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <tl/expected.hpp>

#include <quenfold/webshell/app.hpp>

// The tray panel: opened and closed from the tray icon, placed at the icon, hidden when it loses
// the focus, sized by its page.
namespace quenfold::desktop {

using WindowResult = tl::expected<void, std::string>;

// Menu items of the fallback indicator, which reports no plain left click.
inline constexpr const char* k_tray_menu_open = "open";
inline constexpr const char* k_tray_menu_settings = "settings";
inline constexpr const char* k_tray_menu_quit = "quit";

// Hides a visible panel; otherwise shows it next to (x, y), records when, keeps it on top and
// focuses it. Blocking-pool thread (it waits for the main thread).
[[nodiscard]] WindowResult show_tray_panel(const webshell::AppHandle& app, double x, double y);

// A tray activation: show_tray_panel at the anchor, or without one toggle the panel centred on
// its monitor. Failures go to standard error. Blocking-pool thread.
void toggle_tray_panel(const webshell::AppHandle& app,
                       std::optional<webshell::PointerPosition> anchor);

// A click on the fallback indicator at `position`; failures are also logged. Blocking-pool
// thread.
void handle_tray_icon_click(const webshell::AppHandle& app, webshell::PointerPosition position);

// The status icon's "activate": anchors at the icon's centre, else at the pointer, and hands
// the toggle to the blocking pool. Main thread; never waits.
void handle_status_icon_activate(GtkStatusIcon* icon, const webshell::AppHandle& app);

// Events of the fallback indicator: a released left click opens or closes the panel; the menu
// items open the panel, open the settings or quit. Main thread; never waits.
void on_tray_icon_event(const webshell::AppHandle& app, const webshell::TrayIconEvent& event);

// Body of `resize_tray_panel`: 390 logical pixels wide, the page's height clamped to 238..640.
// Blocking-pool thread.
[[nodiscard]] WindowResult resize_tray_panel(const webshell::AppHandle& app, double height);

// The program's window-event handler: a close request hides the window instead, and the panel
// hides when it loses the focus after the grace time. It is installed before the app exists, so
// setup attaches the app handle; copies share it.
class WindowEvents {
  public:
    WindowEvents();

    // Main thread, once the app is built.
    void attach(const webshell::AppHandle& app) const;
    // Main thread; hiding is handed to the blocking pool.
    void operator()(const webshell::Window& window, webshell::WindowEvent& event) const;

  private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

} // namespace quenfold::desktop
