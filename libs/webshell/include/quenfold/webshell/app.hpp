#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quenfold/webshell/error.hpp"
#include "quenfold/webshell/tray.hpp"
#include "quenfold/webshell/types.hpp"
#include "quenfold/webshell/window.hpp"

namespace quenfold::webshell {

// Sets the environment the toolkit and WebKit's helper processes start with (software drawing
// into shared memory, no JIT in the web process); values already set are kept. Call on the
// main thread before any other thread exists; AppBuilder::build calls it again, which changes
// nothing once it has run.
void prepare_process_environment();

namespace detail {
struct AppCore;
struct ReplyState;
} // namespace detail

// The running application as native code reaches it: windows, managed states, main-thread
// dispatch, the blocking pool, the tray, the event loop. Copyable, cheap, and safe to hold and
// use on any thread. Operations that touch GTK run on the main thread; called from another
// thread they wait for it and fail with LoopEnded once the loop has ended.
class AppHandle {
  public:
    explicit AppHandle(std::shared_ptr<detail::AppCore> core);

    // The window with this label, or none.
    std::optional<Window> get_window(const std::string& label) const;
    // Labels of all windows, in creation order.
    std::vector<std::string> window_labels() const;
    // Creates a window (it loads its page at once). InvalidArgument for a label in use.
    [[nodiscard]] Result<Window> create_window(const WindowConfig& config) const;

    // Registers a managed state; false when a state of that type is already registered.
    template <class T> bool manage(std::shared_ptr<T> state) const {
        return manage_erased(std::type_index(typeid(T)), std::move(state));
    }
    // The managed state of type T, or nullptr when none was registered.
    template <class T> std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
    }
    // The same by type, for callers that look states up without knowing them.
    std::shared_ptr<void> state_erased(std::type_index type) const;

    // Queues fn to the main loop (g_idle_add_full); fn is destroyed on whichever thread drops
    // it. False once the loop has ended, in which case fn never runs.
    bool post_to_main(std::function<void()> fn) const;
    // Runs fn on the main thread and returns its result; on the main thread it runs at once.
    // LoopEnded when the loop ends before fn ran; Internal when fn threw.
    template <class F>
    [[nodiscard]] auto run_on_main(F&& fn) const -> Result<std::invoke_result_t<F&>> {
        using T = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<T>) {
            return run_on_main_erased([&fn] { fn(); });
        } else {
            std::optional<T> out;
            auto done = run_on_main_erased([&fn, &out] { out.emplace(fn()); });
            if (!done) {
                return tl::unexpected(done.error());
            }
            return std::move(*out);
        }
    }
    bool is_main_thread() const;

    // Runs task on the blocking pool (a bounded set of threads, started on demand). Returns the
    // task's number, from one counter for the process. LoopEnded once the app is shutting
    // down. An exception escaping task is caught and written to standard error.
    [[nodiscard]] Result<std::uint64_t> spawn_blocking(std::function<void()> task) const;

    // Asks the event loop to end; App::run then returns code. Any thread.
    [[nodiscard]] Result<void> request_exit(int code) const;
    // Ends the event loop in an orderly way and starts the program again (same executable and
    // arguments). Never returns: on a worker it waits for the exec.
    [[noreturn]] void restart() const;

    // Emits an event to the page of every window.
    [[nodiscard]] Result<void> emit(const std::string& event, const nlohmann::json& payload) const;
    // Same, keeping the members of every object in their insertion order.
    [[nodiscard]] Result<void> emit_ordered(const std::string& event,
                                            const nlohmann::ordered_json& payload) const;

    const std::optional<RgbaImage>& default_window_icon() const;
    // ($XDG_DATA_HOME if absolute, else $HOME/.local/share, else the account's home from the
    // password database) joined with the identifier; the override of AppConfig when given.
    // NotFound when no home directory can be found. Does not create it.
    [[nodiscard]] Result<std::filesystem::path> app_data_dir() const;

    // The monitor that contains the point (physical pixels), or none.
    [[nodiscard]] Result<std::optional<Monitor>> monitor_from_point(double x, double y) const;
    [[nodiscard]] Result<std::vector<Monitor>> monitors() const;
    [[nodiscard]] Result<PointerPosition> pointer_position() const;

    // Creates the fallback tray indicator. Unavailable when no AppIndicator library can be
    // loaded; InvalidArgument for an id in use.
    [[nodiscard]] Result<TrayIcon> create_tray_icon(TrayIconOptions options) const;
    std::optional<TrayIcon> tray_by_id(const std::string& id) const;

    const std::shared_ptr<detail::AppCore>& core() const { return m_core; }

  private:
    bool manage_erased(std::type_index type, std::shared_ptr<void> state) const;
    [[nodiscard]] Result<void> run_on_main_erased(std::function<void()> fn) const;

    std::shared_ptr<detail::AppCore> m_core;
};

// A handle that does not keep the application alive; for handlers the application itself
// stores (tray and window event handlers), so they form no reference cycle.
class WeakAppHandle {
  public:
    WeakAppHandle() = default;
    explicit WeakAppHandle(const AppHandle& app) : m_core(app.core()) {}
    // None once the application is gone.
    std::optional<AppHandle> lock() const {
        if (auto core = m_core.lock()) {
            return AppHandle(std::move(core));
        }
        return std::nullopt;
    }

  private:
    std::weak_ptr<detail::AppCore> m_core;
};

// The one reply of an IPC call. Copyable; any copy may answer, on any thread; the first answer
// wins and later ones are ignored (they return false). When the last copy is dropped without an
// answer the page's promise is rejected with "Command {} was dropped without a reply", so a page
// never waits for ever.
class Responder {
  public:
    explicit Responder(std::shared_ptr<detail::ReplyState> state);
    bool resolve(nlohmann::json value) const;
    // Same, keeping the members of every object in their insertion order.
    bool resolve_ordered(const nlohmann::ordered_json& value) const;
    // The page's promise rejects with exactly this text.
    bool reject(std::string message) const;
    bool answered() const;

  private:
    std::shared_ptr<detail::ReplyState> m_state;
};

struct IpcCall {
    std::string command;
    // The argument object as the page passed it; an empty object when it passed none.
    nlohmann::json args;
    // Set (and args null) when the page passed an ArrayBuffer or typed array.
    std::optional<std::vector<std::uint8_t>> raw;
    // Label of the window whose page made the call.
    std::string window_label;
    AppHandle app;
    Responder responder;
};

// Called on the main thread for every call of a page. Return true when the call was answered or
// will be; false leaves it to the shell, which rejects it with command_not_found_text.
using CommandHandler = std::function<bool(IpcCall& call)>;
// Runs once on the main thread while the app is built, after the configured windows exist.
// An error text fails the build.
using SetupHandler = std::function<tl::expected<void, std::string>(const AppHandle& app)>;
// Called on the main thread for every event of every window.
using WindowEventHandler = std::function<void(const Window& window, WindowEvent& event)>;

class App {
  public:
    explicit App(std::shared_ptr<detail::AppCore> core);
    App(App&&) noexcept;
    App& operator=(App&&) noexcept;
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    // Tears the windows down; pending run_on_main callers get LoopEnded.
    ~App();

    AppHandle handle() const;
    // Runs the GTK main loop on the main thread until an exit request, then destroys the
    // windows (so the website data is written out) and returns the requested code. Worker
    // threads are not joined.
    int run();

  private:
    std::shared_ptr<detail::AppCore> m_core;
};

class AppBuilder {
  public:
    AppBuilder();
    AppBuilder(AppBuilder&&) noexcept;
    ~AppBuilder();

    // False when a state of that type is already registered (the first one stays).
    template <class T> bool manage(std::shared_ptr<T> state) {
        return manage_erased(std::type_index(typeid(T)), std::move(state));
    }
    AppBuilder& on_command(CommandHandler handler);
    AppBuilder& setup(SetupHandler handler);
    AppBuilder& on_window_event(WindowEventHandler handler);

    // Main thread. Initialises GTK, makes the web context (website data under the data
    // directory's "webview" subdirectory, created 0700), creates the windows marked `create`
    // and runs the setup step. Toolkit when GTK cannot start; the setup step's text as an
    // Internal error when it fails.
    [[nodiscard]] Result<App> build(AppConfig config);

  private:
    bool manage_erased(std::type_index type, std::shared_ptr<void> state);

    std::shared_ptr<detail::AppCore> m_core;
};

} // namespace quenfold::webshell
