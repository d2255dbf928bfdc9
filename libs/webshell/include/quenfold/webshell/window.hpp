#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quenfold/webshell/error.hpp"
#include "quenfold/webshell/types.hpp"

namespace quenfold::webshell {

namespace detail {
struct WindowCore;
}

// A window with its webview, found by label through AppHandle::get_window. Copyable and safe
// to hold on any thread. Every operation may be called from any thread: on the main thread it
// runs at once; from another thread it is carried out on the main thread and the caller waits
// for its result. Failures: LoopEnded once the event loop is gone, WindowClosed once the
// window was destroyed, Toolkit when GTK cannot do it (the window is not realised yet, ...).
class Window {
  public:
    explicit Window(std::shared_ptr<detail::WindowCore> core);

    const std::string& label() const;

    [[nodiscard]] Result<bool> is_visible() const;
    [[nodiscard]] Result<void> show() const;
    [[nodiscard]] Result<void> hide() const;
    // Centres the window on the work area of the monitor it is on (the primary monitor while
    // it has never been shown).
    [[nodiscard]] Result<void> center() const;
    [[nodiscard]] Result<void> unminimize() const;
    // Raises the window and gives it the keyboard focus.
    [[nodiscard]] Result<void> set_focus() const;
    [[nodiscard]] Result<void> set_always_on_top(bool on_top) const;
    [[nodiscard]] Result<void> set_title(const std::string& title) const;
    // Position of the window frame's top-left corner, physical pixels.
    [[nodiscard]] Result<PhysicalPosition> outer_position() const;
    // Size including the window manager's frame when there is one, physical pixels.
    [[nodiscard]] Result<PhysicalSize> outer_size() const;
    [[nodiscard]] Result<double> scale_factor() const;
    [[nodiscard]] Result<void> set_position(PhysicalPosition position) const;
    // Also works on windows that the user cannot resize.
    [[nodiscard]] Result<void> set_size(LogicalSize size) const;
    // Starts a window-manager move driven by the pointer button that is held down.
    [[nodiscard]] Result<void> start_dragging() const;
    // Sends the script to the page; its result is not awaited.
    [[nodiscard]] Result<void> eval(const std::string& script) const;
    // Delivers an event to the page's listeners (window.__QUENFOLD__.listen). The payload
    // reaches the script as a JSON literal.
    [[nodiscard]] Result<void> emit(const std::string& event, const nlohmann::json& payload) const;

    const std::shared_ptr<detail::WindowCore>& core() const { return m_core; }

  private:
    std::shared_ptr<detail::WindowCore> m_core;
};

enum class WindowEventKind {
    // The user or the window manager asked to close the window; prevent_close() keeps it.
    CloseRequested,
    // The keyboard focus changed; see focused().
    Focused,
    // The window was destroyed; the label no longer finds it.
    Destroyed,
    // Files were dropped onto the window; see paths(). Delivered before the page hears of it.
    FilesDropped,
    // The window was shown or hidden; see visible(). A shown window that is destroyed is hidden
    // first.
    VisibilityChanged,
};

class WindowEvent {
  public:
    // `state`: focused() of a Focused event, visible() of a VisibilityChanged one.
    WindowEvent(WindowEventKind kind, bool state) : m_kind(kind), m_state(state) {}
    explicit WindowEvent(std::vector<std::string> dropped_paths)
        : m_kind(WindowEventKind::FilesDropped), m_state(false), m_paths(std::move(dropped_paths)) {
    }
    WindowEventKind kind() const { return m_kind; }
    bool focused() const { return m_kind == WindowEventKind::Focused && m_state; }
    bool visible() const { return m_kind == WindowEventKind::VisibilityChanged && m_state; }
    // The local paths of a drop, as the page gets them.
    const std::vector<std::string>& paths() const { return m_paths; }
    void prevent_close() { m_close_prevented = true; }
    bool close_prevented() const { return m_close_prevented; }

  private:
    WindowEventKind m_kind;
    bool m_state;
    bool m_close_prevented = false;
    std::vector<std::string> m_paths;
};

} // namespace quenfold::webshell
