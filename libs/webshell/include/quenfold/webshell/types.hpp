#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenfold::webshell {

// Pages are served from this scheme and origin; it is the only origin whose pages may use
// the bridge. A window's url "tray.html" loads "quenfold://localhost/tray.html".
inline constexpr std::string_view k_scheme = "quenfold";
inline constexpr std::string_view k_origin = "quenfold://localhost";

// The text a call of a command that no handler takes is rejected with; it names the command.
[[nodiscard]] inline std::string command_not_found_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

// Screen coordinates in physical (device) pixels.
struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

// Sizes in logical pixels (physical divided by the scale factor).
struct LogicalSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

// Pointer position in physical pixels.
struct PointerPosition {
    double x = 0;
    double y = 0;
};

// A monitor in physical pixels; the work area excludes panels and docks.
struct Monitor {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    PhysicalPosition work_area_position;
    PhysicalSize work_area_size;
    double scale_factor = 1.0;
};

// Straight (not premultiplied) RGBA, four bytes a pixel, rows from the top;
// rgba.size() must be width * height * 4.
struct RgbaImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One answer of the asset resolver. headers are added to the response as given (for example
// the Content-Security-Policy of a page).
struct Asset {
    int status = 200;
    std::string mime_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Answers every request of every webview for k_origin. path is the request's path with its
// leading slash ("/", "/tray.html"), without query or fragment, not percent-decoded.
// Called on the main thread; an exception it throws is answered with status 500.
using AssetResolver = std::function<Asset(std::string_view path)>;

struct WindowConfig {
    std::string label;
    // Page path relative to k_origin ("index.html").
    std::string url;
    std::string title;
    // Logical pixels.
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    // Placed at the centre of its monitor's work area when created.
    bool center = false;
    bool resizable = true;
    bool decorations = true;
    // Window and page background both transparent.
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool visible = true;
    // Created while the application is built; false leaves it to the caller.
    bool create = true;
    // Takes the focus when shown.
    bool focus = true;
    bool focusable = true;
    bool closable = true;
    // Native file drops reach the page as drag-and-drop events (with paths).
    bool drag_drop_enabled = true;
};

struct AppConfig {
    // Names the application data directory (XDG_DATA_HOME or ~/.local/share, joined with it).
    std::string identifier;
    std::string product_name;
    std::vector<WindowConfig> windows;
    // Icon of every window; also what callers use for tray icons.
    std::optional<RgbaImage> default_icon;
    AssetResolver assets;
    // Injected at document start into every page after the bridge script, in order.
    std::vector<std::string> global_scripts;
    // Replaces the resolved application data directory (tests). Website data (local storage)
    // lives in its "webview" subdirectory.
    std::optional<std::string> data_directory;
};

} // namespace quenfold::webshell
