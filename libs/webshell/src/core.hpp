#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <quenfold/common/result.hpp>

#include "blocking_pool.hpp"
#include "quenfold/webshell/app.hpp"
#include "quenfold/webshell/gobject.hpp"

namespace quenfold::webshell::detail {

// Name of the script message handler the bridge posts to.
inline constexpr const char* k_ipc_handler = "__quenfoldIpc";
// Internal event that carries native file drops to the page.
inline constexpr const char* k_drag_drop_event = "quenfold://drag-drop";

struct WindowCore {
    std::string label;
    WindowConfig config;
    std::weak_ptr<AppCore> app;
    // Main thread only; null once the window is destroyed.
    GtkWidget* window = nullptr;
    WebKitWebView* webview = nullptr;
    bool shown_once = false;
};

struct TrayCore {
    std::string id;
    std::weak_ptr<AppCore> app;
    TrayEventHandler on_event;
    // Main thread only.
    void* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::string icon_dir;
    std::string icon_file;
    std::uint64_t icon_serial = 0;
    std::string tooltip;

    TrayCore() = default;
    TrayCore(const TrayCore&) = delete;
    TrayCore& operator=(const TrayCore&) = delete;
    ~TrayCore();
    void release();
};

struct AppCore : std::enable_shared_from_this<AppCore> {
    AppCore();
    ~AppCore();

    AppConfig config;
    std::thread::id main_thread = std::this_thread::get_id();

    // Guards `ended` and the state of every pending run_on_main call.
    std::mutex loop_mutex;
    std::condition_variable loop_cv;
    bool ended = false;
    void mark_ended();

    std::mutex states_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;

    std::mutex windows_mutex;
    std::vector<std::shared_ptr<WindowCore>> windows;

    std::mutex trays_mutex;
    std::vector<std::shared_ptr<TrayCore>> trays;

    CommandHandler command_handler;
    SetupHandler setup_handler;
    WindowEventHandler window_event_handler;

    GObjectPtr<WebKitWebContext> web_context;
    // The desktop portal's settings, followed for the colour scheme.
    GObjectPtr<GDBusProxy> color_scheme_portal;
    // Random per run; only the top frame's bridge knows it.
    std::string bridge_token;
    GMainLoop* loop = nullptr;
    // The program's path as it was at start-up: an update replaces the file there, and a
    // restart must run the new one, not the old inode /proc/self/exe still names.
    std::string executable;
    int exit_code = 0;
    bool exit_requested = false;
    bool restart_requested = false;

    BlockingPool pool{64};

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
};

std::shared_ptr<WindowCore> find_window(AppCore& app, const std::string& label);
Result<Window> create_window(const std::shared_ptr<AppCore>& app, const WindowConfig& config);
void destroy_all_windows(AppCore& app);
void destroy_all_trays(AppCore& app);
// Main thread. Marks the loop ended and drops the windows, trays and web context; with
// flush_web it also lets the web processes write out local storage before returning.
void tear_down(AppCore& app, bool flush_web);
Result<void> make_web_context(AppCore& app);
// Follows the desktop portal's colour-scheme setting for the life of the app (main loop).
void follow_color_scheme(AppCore& app);
void dispatch_window_event(const std::shared_ptr<WindowCore>& window, WindowEvent& event);
// Emits on the main thread; no-op on a destroyed window.
void emit_to_window(WindowCore& window, const std::string& event, const nlohmann::json& payload);
// payload_literal: JSON text, already valid as a script literal.
void emit_literal_to_window(WindowCore& window, const std::string& event,
                            const std::string& payload_literal);
// The outcome of main-thread work that itself returns a Result: the first failure, or the value.
template <class T> Result<T> flatten(Result<Result<T>> nested) {
    QF_TRY(nested);
    return std::move(*nested);
}
// Runs fn at the edge of a C callback: exceptions are written to standard error.
void guarded(const char* where, const std::function<void()>& fn) noexcept;
Result<std::filesystem::path> resolve_app_data_dir(const AppConfig& config);
std::string own_executable();
// Starts the program again at `executable` (same arguments); /proc/self/exe when that path is
// gone or empty.
[[noreturn]] void exec_self(const std::string& executable);
// The pointer of the display's default seat, or null.
GdkDevice* pointer_device(GdkDisplay* display);

} // namespace quenfold::webshell::detail
