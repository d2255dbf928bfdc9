#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quenfold/webshell/error.hpp"
#include "quenfold/webshell/types.hpp"

namespace quenfold::webshell {

namespace detail {
struct TrayCore;
}

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
    enum class Kind { Click, MenuItem };
    Kind kind = Kind::Click;
    std::string tray_id;
    MouseButton button = MouseButton::Left;
    MouseButtonState button_state = MouseButtonState::Up;
    // Pointer position in physical pixels when the event happened.
    PointerPosition position;
    // Id of the activated menu item (Kind::MenuItem).
    std::string menu_item_id;
};

// Called on the main thread.
using TrayEventHandler = std::function<void(const TrayIconEvent&)>;

struct TrayMenuItem {
    std::string id;
    std::string text;
};

struct TrayIconOptions {
    std::string id;
    std::optional<RgbaImage> icon;
    // Kept for hosts that show it; the indicator protocol has no tooltip of its own.
    std::string tooltip;
    std::optional<std::string> title;
    std::vector<TrayMenuItem> menu;
    TrayEventHandler on_event;
};

// The fallback tray indicator, shown through libayatana-appindicator3 (or libappindicator3)
// loaded at run time. The indicator protocol reports no clicks on the icon (a click opens the
// menu), so its events are the menu items, as MenuItem events.
// Copyable; operations may be called from any thread (run on the main thread, as Window's).
class TrayIcon {
  public:
    explicit TrayIcon(std::shared_ptr<detail::TrayCore> core);

    const std::string& id() const;
    // Writes the image to a private temporary PNG file, as the indicator takes icons by file.
    // InvalidArgument for a size outside 1..4096 or a byte count that does not match.
    [[nodiscard]] Result<void> set_icon(const RgbaImage& image) const;
    // On the indicator the title is the label beside the icon; none clears it.
    [[nodiscard]] Result<void> set_title(const std::optional<std::string>& title) const;
    [[nodiscard]] Result<void> set_tooltip(const std::string& tooltip) const;

    const std::shared_ptr<detail::TrayCore>& core() const { return m_core; }

  private:
    std::shared_ptr<detail::TrayCore> m_core;
};

} // namespace quenfold::webshell
