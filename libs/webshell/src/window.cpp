/*
 * Implements the operations of a window handle on top of GTK. Apart from label(), the public
 * methods put their work in a lambda and pass it to on_window, which runs it on the main thread
 * and brings back its Result. The handles share one WindowCore holding the label, the GTK window,
 * the web view and a weak link to the application. GTK measures in logical units, so methods that
 * take or return physical positions and sizes convert with the window's scale factor.
 */
#include <algorithm>
#include <cmath>

#include "core.hpp"

namespace quenfold::webshell {

using detail::WindowCore;

namespace {

// Runs op(window) on the main thread and hands back its result.
template <class F>
auto on_window(const std::shared_ptr<WindowCore>& core, F op)
    -> std::invoke_result_t<F&, GtkWindow*> {
    using R = std::invoke_result_t<F&, GtkWindow*>;
    // The core refers to the application weakly, so a Window may outlive it. The locked pointer
    // then holds the application for the length of this call.
    auto app = core->app.lock();
    if (!app) {
        return make_error(ErrorKind::LoopEnded, "the application has ended");
    }
    // There are two layers of result here: the outer one tells whether the lambda could be run at
    // all, the inner one is what op itself returned. Capturing by reference works because this
    // function waits for the outcome.
    auto outcome = AppHandle(app).run_on_main([&]() -> R {
        // Tested on the main thread rather than before the hop, since the window may be closed
        // while the call waits for its turn.
        if (core->window == nullptr) {
            return make_error(ErrorKind::WindowClosed, "the window " + core->label + " is closed");
        }
        return op(GTK_WINDOW(core->window));
    });
    if (!outcome) {
        return tl::unexpected(outcome.error());
    }
    return std::move(*outcome);
}

// Picks a monitor in order of preference: the one a mapped window is on, then the primary, then
// the first. The result is null when the display has no monitor, so callers must check it.
GdkMonitor* monitor_of(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // The GDK window is null until the widget is realized, and before mapping it has no meaningful
    // place on the screen.
    if (gdk != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window))) {
        if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk)) {
            return monitor;
        }
    }
    // A display may have no primary monitor configured, hence the further fallback to index 0.
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) {
        return primary;
    }
    return gdk_display_get_monitor(display, 0);
}

} // namespace

Window::Window(std::shared_ptr<WindowCore> core) : m_core(std::move(core)) {}

const std::string& Window::label() const {
    return m_core->label;
}

// Reads the widget's own visible flag. A minimized or covered window still counts as visible.
Result<bool> Window::is_visible() const {
    return on_window(m_core, [](GtkWindow* w) -> Result<bool> {
        return gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE;
    });
}

Result<void> Window::show() const {
    auto core = m_core;
    return on_window(m_core, [core](GtkWindow* w) -> Result<void> {
        gtk_widget_show(GTK_WIDGET(w));
        // Set once the show call has been made; hide() leaves it set.
        core->shown_once = true;
        return {};
    });
}

Result<void> Window::hide() const {
    return on_window(m_core, [](GtkWindow* w) -> Result<void> {
        gtk_widget_hide(GTK_WIDGET(w));
        return {};
    });
}

Result<void> Window::center() const {
    return on_window(m_core, [](GtkWindow* w) -> Result<void> {
        GdkMonitor* monitor = monitor_of(w);
        if (monitor == nullptr) {
            return make_error(ErrorKind::Toolkit, "no monitor to centre on");
        }
        GdkRectangle area{};
        // The work area leaves out panels and docks and need not start at 0,0. With an area of
        // 1920 x 1050 at 0,30, a 400 x 300 window goes to x = 0 + 1520 / 2 = 760 and y = 30 + 750
        // / 2 = 405.
        gdk_monitor_get_workarea(monitor, &area);
        int width = 0;
        int height = 0;
        gtk_window_get_size(w, &width, &height);
        gtk_window_move(w, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
        return {};
    });
}

Result<void> Window::unminimize() const {
    return on_window(m_core, [](GtkWindow* w) -> Result<void> {
        gtk_window_deiconify(w);
        return {};
    });
}

Result<void> Window::set_focus() const {
    return on_window(m_core, [](GtkWindow* w) -> Result<void> {
        // No user event is at hand to supply a timestamp, so the window manager may decide not to
        // hand over the focus.
        gtk_window_present_with_time(w, GDK_CURRENT_TIME);
        return {};
    });
}

Result<void> Window::set_always_on_top(bool on_top) const {
    return on_window(m_core, [on_top](GtkWindow* w) -> Result<void> {
        gtk_window_set_keep_above(w, on_top ? TRUE : FALSE);
        return {};
    });
}

Result<void> Window::set_title(const std::string& title) const {
    return on_window(m_core, [&title](GtkWindow* w) -> Result<void> {
        gtk_window_set_title(w, title.c_str());
        return {};
    });
}

Result<PhysicalPosition> Window::outer_position() const {
    return on_window(m_core, [](GtkWindow* w) -> Result<PhysicalPosition> {
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
        // A mapped window is measured with its decorations. Otherwise GTK's own idea of the
        // position is used. Both are logical: x = 100 at scale 2 is reported as 200.
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
            gdk != nullptr && gtk_widget_get_mapped(GTK_WIDGET(w))) {
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gdk, &frame);
            return PhysicalPosition{frame.x * scale, frame.y * scale};
        }
        int x = 0;
        int y = 0;
        gtk_window_get_position(w, &x, &y);
        return PhysicalPosition{x * scale, y * scale};
    });
}

Result<PhysicalSize> Window::outer_size() const {
    return on_window(m_core, [](GtkWindow* w) -> Result<PhysicalSize> {
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
        int width = 0;
        int height = 0;
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
            gdk != nullptr && gtk_widget_get_mapped(GTK_WIDGET(w))) {
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gdk, &frame);
            // Right after the window is mapped the window manager may not have sized its frame
            // yet; a frame is never smaller than the window inside it.
            width = std::max(frame.width, gdk_window_get_width(gdk));
            height = std::max(frame.height, gdk_window_get_height(gdk));
        } else {
            gtk_window_get_size(w, &width, &height);
        }
        // Negative values are raised to 0 before the cast, as they would wrap to huge unsigned
        // numbers.
        return PhysicalSize{static_cast<std::uint32_t>(std::max(width, 0) * scale),
                            static_cast<std::uint32_t>(std::max(height, 0) * scale)};
    });
}

Result<double> Window::scale_factor() const {
    return on_window(m_core, [](GtkWindow* w) -> Result<double> {
        return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w)));
    });
}

Result<void> Window::set_position(PhysicalPosition position) const {
    return on_window(m_core, [position](GtkWindow* w) -> Result<void> {
        // The lower bound of 1 rules out a division by zero. Integer division drops the remainder:
        // x = 1521 at scale 2 moves the window to 760, which reads back as 1520.
        const int scale = std::max(gtk_widget_get_scale_factor(GTK_WIDGET(w)), 1);
        gtk_window_move(w, position.x / scale, position.y / scale);
        return {};
    });
}

Result<void> Window::set_size(LogicalSize size) const {
    return on_window(m_core, [size](GtkWindow* w) -> Result<void> {
        // NaN compares false with everything and would slip past the < 1 tests, so finiteness is
        // tested too. The limit applies before rounding: 0.9 is refused although it would round to
        // 1.
        if (!std::isfinite(size.width) || !std::isfinite(size.height) || size.width < 1 ||
            size.height < 1) {
            return make_error(ErrorKind::InvalidArgument, "window size must be at least 1 x 1");
        }
        const int width = static_cast<int>(std::lround(size.width));
        const int height = static_cast<int>(std::lround(size.height));
        // GTK sizes a window that is not resizable from its size request, so the resize below
        // would not change it by itself.
        if (!gtk_window_get_resizable(w)) {
            gtk_widget_set_size_request(GTK_WIDGET(w), width, height);
        }
        gtk_window_resize(w, width, height);
        return {};
    });
}

Result<void> Window::start_dragging() const {
    return on_window(m_core, [](GtkWindow* w) -> Result<void> {
        if (!gtk_widget_get_mapped(GTK_WIDGET(w))) {
            return make_error(ErrorKind::Toolkit, "the window is not shown");
        }
        GdkDevice* pointer = detail::pointer_device(gtk_widget_get_display(GTK_WIDGET(w)));
        if (pointer == nullptr) {
            return make_error(ErrorKind::Toolkit, "no pointer device");
        }
        int x = 0;
        int y = 0;
        // The drag starts from the pointer's current root coordinates, because this call carries
        // no button event to take them from. Button 1 is assumed to be the one held down.
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
        return {};
    });
}

Result<void> Window::eval(const std::string& script) const {
    auto core = m_core;
    // No callback is passed, so success means that the script was handed to WebKit; an exception
    // thrown by the script is not reported here. The explicit byte length spares WebKit the search
    // for a terminator.
    return on_window(m_core, [core, &script](GtkWindow*) -> Result<void> {
        webkit_web_view_evaluate_javascript(core->webview, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        return {};
    });
}

Result<void> Window::emit(const std::string& event, const nlohmann::json& payload) const {
    auto core = m_core;
    // The GTK window itself is not needed, but going through on_window still turns a closed window
    // into an error.
    return on_window(m_core, [core, &event, &payload](GtkWindow*) -> Result<void> {
        detail::emit_to_window(*core, event, payload);
        return {};
    });
}

} // namespace quenfold::webshell
