/*
 * Builds the GTK application, runs its main loop and takes it down before the process exits or
 * execs itself again. AppBuilder fills an AppCore, build() ties it to the calling thread and
 * creates the web context and windows, and App runs the loop and tears down. AppHandle shares that
 * core and reaches GTK through run_on_main, which runs work at once on the main thread or queues
 * it and waits. loop_mutex guards both the ended flag and the state of each waiting call. Teardown
 * sets ended first, so that waiters leave and post_to_main refuses new work before any window
 * goes.
 */
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>

#include <quenfold/common/env.hpp>
#include <quenfold/common/os_error.hpp>
#include <quenfold/common/xdg.hpp>

#include "bridge_script.hpp"
#include "core.hpp"

namespace quenfold::webshell {

namespace detail {

AppCore::AppCore() = default;
AppCore::~AppCore() {
    mark_ended();
}

// Must stay repeatable: run() gets here through tear_down, then ~App does so again, and finally
// the core's own destructor.
void AppCore::mark_ended() {
    {
        // The flag changes under the mutex the waiters hold while testing it; otherwise one could
        // test, miss the notification and sleep for good.
        std::lock_guard lock(loop_mutex);
        ended = true;
    }
    loop_cv.notify_all();
    pool.shut_down();
}

// Keeps exceptions from unwinding into GLib's C frames when a callback throws; the failure is only
// logged, so use it where nobody waits for a result.
void guarded(const char* where, const std::function<void()>& fn) noexcept {
    try {
        fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quenfold webshell: %s failed: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "quenfold webshell: %s failed\n", where);
    }
}

// The returned shared pointer keeps the record alive after the lock is released, even if the
// window leaves the list meanwhile. Null when no label matches exactly.
std::shared_ptr<WindowCore> find_window(AppCore& app, const std::string& label) {
    std::lock_guard lock(app.windows_mutex);
    for (const auto& window : app.windows) {
        if (window->label == label) {
            return window;
        }
    }
    return nullptr;
}

Result<std::filesystem::path> resolve_app_data_dir(const AppConfig& config) {
    // The override is the complete path: the identifier is not appended to it.
    if (config.data_directory) {
        return std::filesystem::path(*config.data_directory);
    }
    const auto env = common::Environment::current();
    auto home = common::home_dir(env);
    if (!home) {
        home = common::account_home_dir();
    }
    const auto base = common::xdg_data_home(env, home, common::XdgValue::Absolute);
    if (!base) {
        return make_error(ErrorKind::NotFound,
                          "unable to resolve the application data directory: no home directory");
    }
    // With base /home/u/.local/share and identifier "demo" this gives /home/u/.local/share/demo.
    // The identifier must be relative, since joining an absolute path would discard the base.
    return *base / config.identifier;
}

namespace {

// The kernel ends each argument with a NUL byte, so "app\0\0-v\0" gives "app", "" and "-v": empty
// arguments survive. An unreadable file gives an empty list.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) {
        args.push_back(current);
    }
    return args;
}

} // namespace

// build() calls this early because Linux adds " (deleted)" to the link text once the running file
// is replaced on disk. The saved path then starts whatever file stands there at restart.
std::string own_executable() {
    std::vector<char> buffer(4096);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink neither terminates the text nor reports truncation, so a completely filled buffer
    // counts as failure. Empty makes exec_self use /proc/self/exe instead.
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        return {};
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// Never returns: either the process image is replaced or the process ends with status 1.
void exec_self(const std::string& executable) {
    auto args = own_arguments();
    std::vector<char*> argv;
    for (auto& arg : args) {
        // These pointers refer into args, which must stay unchanged until execv.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // exec discards stdio buffers, so unwritten output would be lost without this.
    std::fflush(nullptr);
    if (!executable.empty()) {
        execv(executable.c_str(), argv.data());
    }
    execv("/proc/self/exe", argv.data());
    std::fprintf(stderr, "quenfold webshell: could not restart: %s\n",
                 common::os_error_text(errno).c_str());
    // Skips exit handlers and static destructors, which other threads could still be relying on.
    std::_Exit(1);
}

GdkDevice* pointer_device(GdkDisplay* display) {
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    return seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
}

// Main thread only, as it destroys GTK objects. Windows go before the web context their views use.
// Every step must accept a core that is already empty, because ~App repeats the teardown after
// run().
void tear_down(AppCore& app, bool flush_web) {
    app.mark_ended();
    destroy_all_windows(app);
    destroy_all_trays(app);
    app.web_context.reset();
    app.color_scheme_portal.reset();
    if (!flush_web) {
        return;
    }
    // Let the teardown messages go out; WebKit keeps timers ready, so bound the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // FALSE means an iteration does not block, so the loop stops as soon as nothing is ready, or
    // after 300 ms. Tasks queued earlier may still be dispatched here; those from run_on_main see
    // ended and do not run.
    while (std::chrono::steady_clock::now() < deadline &&
           g_main_context_iteration(nullptr, FALSE)) {
    }
}

namespace {

// One call waiting for the main thread, shared by the waiter and the queued task. state changes
// under loop_mutex, from Pending to Running to Done, or from Pending to Abandoned. error may be
// read only once state is Done.
struct MainCall {
    std::function<void()> fn;
    enum class State { Pending, Running, Done, Abandoned } state = State::Pending;
    std::optional<Error> error;
};

// Turns an exception into a value, so it can be handed to the waiting thread instead of unwinding
// through the main loop.
std::optional<Error> run_caught(const std::function<void()>& fn) {
    try {
        fn();
        return std::nullopt;
    } catch (const std::exception& e) {
        return Error{ErrorKind::Internal, e.what()};
    } catch (...) {
        return Error{ErrorKind::Internal, "main-thread task failed"};
    }
}

gboolean run_posted(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    guarded("main-thread task", *fn);
    // Makes the source one-shot; GLib then calls delete_posted, which also frees a task whose
    // source is destroyed without having run.
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

// GDK reports application pixels, so everything is multiplied by the integer scale: x 1920 and
// width 1280 at scale 2 become 3840 and 2560. The name stays empty when GDK knows no model.
Monitor monitor_record(GdkMonitor* monitor) {
    GdkRectangle geometry{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    Monitor out;
    if (const char* model = gdk_monitor_get_model(monitor); model != nullptr) {
        out.name = model;
    }
    out.scale_factor = scale;
    out.position = {geometry.x * scale, geometry.y * scale};
    out.size = {static_cast<std::uint32_t>(geometry.width * scale),
                static_cast<std::uint32_t>(geometry.height * scale)};
    out.work_area_position = {work.x * scale, work.y * scale};
    out.work_area_size = {static_cast<std::uint32_t>(work.width * scale),
                          static_cast<std::uint32_t>(work.height * scale)};
    return out;
}

Result<std::vector<Monitor>> list_monitors() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return make_error(ErrorKind::Toolkit, "no display");
    }
    std::vector<Monitor> out;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        if (GdkMonitor* monitor = gdk_display_get_monitor(display, i); monitor != nullptr) {
            out.push_back(monitor_record(monitor));
        }
    }
    return out;
}

} // namespace

} // namespace detail

using detail::AppCore;

// ---------------------------------------------------------------- AppHandle

AppHandle::AppHandle(std::shared_ptr<AppCore> core) : m_core(std::move(core)) {}

std::optional<Window> AppHandle::get_window(const std::string& label) const {
    if (auto window = detail::find_window(*m_core, label)) {
        return Window(window);
    }
    return std::nullopt;
}

std::vector<std::string> AppHandle::window_labels() const {
    std::lock_guard lock(m_core->windows_mutex);
    std::vector<std::string> out;
    for (const auto& window : m_core->windows) {
        out.push_back(window->label);
    }
    return out;
}

Result<Window> AppHandle::create_window(const WindowConfig& config) const {
    // flatten joins two layers of failure: the call not reaching the main thread, and the creation
    // itself failing. Capturing by reference is sound because run_on_main returns only when the
    // task has finished or can no longer start.
    return detail::flatten(run_on_main([&] { return detail::create_window(m_core, config); }));
}

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> state) const {
    std::lock_guard lock(m_core->states_mutex);
    // The first state of a type stays; a second one is not stored and the result is false.
    return m_core->states.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
    std::lock_guard lock(m_core->states_mutex);
    auto found = m_core->states.find(type);
    return found == m_core->states.end() ? nullptr : found->second;
}

// True means queued, not done: the loop may end before the task gets its turn.
bool AppHandle::post_to_main(std::function<void()> fn) const {
    {
        std::lock_guard lock(m_core->loop_mutex);
        if (m_core->ended) {
            return false;
        }
    }
    auto* data = new std::function<void()>(std::move(fn));
    // Default priority puts the task level with ordinary events; the usual idle priority would let
    // a busy loop hold it back.
    g_idle_add_full(G_PRIORITY_DEFAULT, detail::run_posted, data, detail::delete_posted);
    return true;
}

bool AppHandle::is_main_thread() const {
    return m_core->on_main_thread();
}

Result<void> AppHandle::run_on_main_erased(std::function<void()> fn) const {
    // Waiting here for the main thread would deadlock it. This path does not look at ended, so
    // main-thread calls still run during teardown.
    if (m_core->on_main_thread()) {
        if (auto error = detail::run_caught(fn)) {
            return tl::unexpected(*error);
        }
        return {};
    }
    // Shared because the queued task can outlive a waiter that gave up.
    auto call = std::make_shared<detail::MainCall>();
    call->fn = std::move(fn);
    auto core = m_core;
    const bool posted = post_to_main([core, call] {
        {
            std::lock_guard lock(core->loop_mutex);
            if (call->state != detail::MainCall::State::Pending) {
                return;
            }
            if (core->ended) {
                // The waiter is leaving (or has left) with LoopEnded: never run behind its back.
                call->state = detail::MainCall::State::Abandoned;
                return;
            }
            call->state = detail::MainCall::State::Running;
        }
        // Runs without loop_mutex, since the task may itself call post_to_main, which locks it.
        auto error = detail::run_caught(call->fn);
        {
            std::lock_guard lock(core->loop_mutex);
            call->error = std::move(error);
            call->state = detail::MainCall::State::Done;
        }
        // All waiters share one condition variable, so each must wake and check its own call.
        core->loop_cv.notify_all();
    });
    if (!posted) {
        return make_error(ErrorKind::LoopEnded, "the event loop has ended");
    }
    std::unique_lock lock(m_core->loop_mutex);
    // ended alone does not release the waiter while its task is Running: the task may be using
    // references into the caller's frame, so the wait lasts until Done.
    m_core->loop_cv.wait(lock, [&] {
        return call->state == detail::MainCall::State::Done ||
               (m_core->ended && call->state != detail::MainCall::State::Running);
    });
    if (call->state != detail::MainCall::State::Done) {
        // The caller's references die with this frame: the task must never run now.
        call->state = detail::MainCall::State::Abandoned;
        return make_error(ErrorKind::LoopEnded, "the event loop has ended");
    }
    if (call->error) {
        return tl::unexpected(*call->error);
    }
    return {};
}

Result<std::uint64_t> AppHandle::spawn_blocking(std::function<void()> task) const {
    const auto number = detail::next_task_number();
    if (!m_core->pool.submit(std::move(task))) {
        return make_error(ErrorKind::LoopEnded, "the blocking pool has shut down");
    }
    return number;
}

// From another thread, success means only that the request was queued. Before run() there is no
// loop to quit, and exit_requested makes run() skip it.
Result<void> AppHandle::request_exit(int code) const {
    auto core = m_core;
    auto quit = [core, code] {
        core->exit_code = code;
        core->exit_requested = true;
        if (core->loop != nullptr) {
            g_main_loop_quit(core->loop);
        }
    };
    if (m_core->on_main_thread()) {
        quit();
        return {};
    }
    if (!post_to_main(quit)) {
        return make_error(ErrorKind::LoopEnded, "the event loop has ended");
    }
    return {};
}

void AppHandle::restart() const {
    auto core = m_core;
    auto quit = [core] {
        core->restart_requested = true;
        core->exit_code = 0;
        // With the loop running, run() does the teardown and exec after it returns; otherwise this
        // task has to do both itself.
        if (core->loop != nullptr && g_main_loop_is_running(core->loop)) {
            g_main_loop_quit(core->loop);
        } else {
            detail::tear_down(*core, true);
            detail::exec_self(core->executable);
        }
    };
    if (m_core->on_main_thread()) {
        // We may be deep inside a handler of the loop, which cannot return to it: end
        // everything here, as run() would, and exec.
        core->restart_requested = true;
        detail::tear_down(*core, true);
        detail::exec_self(core->executable);
    }
    // A refused post means teardown has already begun, so this thread execs directly.
    if (!post_to_main(quit)) {
        detail::exec_self(core->executable);
    }
    // Callers rely on restart() not returning. pause() comes back after a handled signal, hence
    // the loop.
    for (;;) {
        pause();
    }
}

Result<void> AppHandle::emit(const std::string& event, const nlohmann::json& payload) const {
    auto core = m_core;
    return run_on_main([core, &event, &payload] {
        std::vector<std::shared_ptr<detail::WindowCore>> windows;
        {
            std::lock_guard lock(core->windows_mutex);
            // Works on a copy so the lock is not held while sending, and a change to the window
            // list cannot disturb the iteration.
            windows = core->windows;
        }
        for (const auto& window : windows) {
            detail::emit_to_window(*window, event, payload);
        }
    });
}

// Serialises once, on the calling thread, and sends the same text to every window; the ordered
// type keeps the keys in insertion order.
Result<void> AppHandle::emit_ordered(const std::string& event,
                                     const nlohmann::ordered_json& payload) const {
    // Invalid UTF-8 from outside becomes U+FFFD instead of an exception.
    const std::string literal =
        payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    auto core = m_core;
    return run_on_main([core, &event, &literal] {
        std::vector<std::shared_ptr<detail::WindowCore>> windows;
        {
            std::lock_guard lock(core->windows_mutex);
            windows = core->windows;
        }
        for (const auto& window : windows) {
            detail::emit_literal_to_window(*window, event, literal);
        }
    });
}

const std::optional<RgbaImage>& AppHandle::default_window_icon() const {
    return m_core->config.default_icon;
}

Result<std::filesystem::path> AppHandle::app_data_dir() const {
    return detail::resolve_app_data_dir(m_core->config);
}

Result<std::vector<Monitor>> AppHandle::monitors() const {
    return detail::flatten(run_on_main([] { return detail::list_monitors(); }));
}

Result<std::optional<Monitor>> AppHandle::monitor_from_point(double x, double y) const {
    QF_TRY_ASSIGN(auto all, monitors());
    for (auto& monitor : all) {
        const double left = monitor.position.x;
        const double top = monitor.position.y;
        // Right and bottom edges are exclusive: with a 1920 wide monitor at 0, x = 1919.5 is
        // inside and x = 1920 belongs to its neighbour. A point on no monitor is a success holding
        // no value.
        if (x >= left && y >= top && x < left + monitor.size.width &&
            y < top + monitor.size.height) {
            return std::optional<Monitor>(std::move(monitor));
        }
    }
    return std::optional<Monitor>();
}

Result<PointerPosition> AppHandle::pointer_position() const {
    return detail::flatten(run_on_main([]() -> Result<PointerPosition> {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) {
            return make_error(ErrorKind::Toolkit, "no display");
        }
        GdkDevice* pointer = detail::pointer_device(display);
        if (pointer == nullptr) {
            return make_error(ErrorKind::Toolkit, "no pointer device");
        }
        int x = 0;
        int y = 0;
        // GDK gives application pixels, scaled below by the monitor under the pointer: (100, 50)
        // at scale 2 becomes (200, 100).
        gdk_device_get_position(pointer, nullptr, &x, &y);
        int scale = 1;
        if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y)) {
            scale = gdk_monitor_get_scale_factor(monitor);
        }
        return PointerPosition{static_cast<double>(x) * scale, static_cast<double>(y) * scale};
    }));
}

// ---------------------------------------------------------------- App

App::App(std::shared_ptr<AppCore> core) : m_core(std::move(core)) {}
// Moving leaves a null core behind, which is how ~App knows that it has nothing to tear down.
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;

// How long the end of the application waits for the blocking tasks still running.
constexpr std::chrono::milliseconds k_task_grace{5000};

// Does the whole teardown when build() fails part way or run() was never called; after run()
// mostly the wait for blocking tasks remains.
App::~App() {
    if (m_core) {
        // Handles may keep the core alive on other threads: GTK and WebKit objects go here.
        detail::tear_down(*m_core, false);
        // The process usually ends next, and a task still running then meets the static
        // objects that exit() destroys; the tasks of the last moments get a little time.
        (void)m_core->pool.wait_for_threads(k_task_grace);
    }
}

AppHandle App::handle() const {
    return AppHandle(m_core);
}

// Call it on the thread that called build(), which the core holds to be the main one.
int App::run() {
    m_core->loop = g_main_loop_new(nullptr, FALSE);
    // An exit asked for before the loop started (during setup) ends it at once.
    if (!m_core->exit_requested) {
        g_main_loop_run(m_core->loop);
    }
    // Destroying the views and the context lets the web processes write out local storage
    // before the process goes away.
    detail::tear_down(*m_core, true);
    // Released only after tear_down, because a task dispatched there may still call quit on
    // core->loop.
    g_main_loop_unref(m_core->loop);
    m_core->loop = nullptr;
    if (m_core->restart_requested) {
        detail::exec_self(m_core->executable);
    }
    return m_core->exit_code;
}

// ---------------------------------------------------------------- AppBuilder

AppBuilder::AppBuilder() : m_core(std::make_shared<AppCore>()) {}
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder::~AppBuilder() = default;

bool AppBuilder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
    std::lock_guard lock(m_core->states_mutex);
    return m_core->states.emplace(type, std::move(state)).second;
}

// Register handlers before build(), which takes the core away from the builder; a later call
// replaces the earlier handler.
AppBuilder& AppBuilder::on_command(CommandHandler handler) {
    m_core->command_handler = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHandler handler) {
    m_core->setup_handler = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
    m_core->window_event_handler = std::move(handler);
    return *this;
}

Result<App> AppBuilder::build(AppConfig config) {
    // The builder gets a fresh core, so a second build() starts without the earlier handlers and
    // states.
    auto core = std::move(m_core);
    m_core = std::make_shared<AppCore>();
    core->main_thread = std::this_thread::get_id();
    core->executable = detail::own_executable();
    core->config = std::move(config);
    prepare_process_environment();
    if (!gtk_init_check(nullptr, nullptr)) {
        return make_error(ErrorKind::Toolkit, "failed to initialize GTK");
    }
    // Created this early so that each later return on failure runs ~App, which destroys the
    // windows made so far.
    App app(core);
    core->bridge_token = detail::random_token();
    detail::follow_color_scheme(*core);
    QF_TRY(detail::make_web_context(*core));
    // The width is widened before multiplying, as 65536 x 65536 would wrap to 0 in 32 bits. A 32 x
    // 32 icon needs 4096 bytes; an icon that does not fit is skipped without failing the build.
    if (const auto& icon = core->config.default_icon;
        icon && icon->width > 0 && icon->height > 0 &&
        icon->rgba.size() == static_cast<std::size_t>(icon->width) * icon->height * 4) {
        if (auto pixbuf = pixbuf_from_rgba(*icon)) {
            gtk_window_set_default_icon(pixbuf.get());
        }
    }
    const auto windows = core->config.windows;
    for (const auto& window : windows) {
        if (!window.create) {
            continue;
        }
        QF_TRY(detail::create_window(core, window));
    }
    // Setup runs on the main thread with the configured windows in place but the loop not yet
    // started, so its run_on_main calls execute at once while posted tasks wait for a loop
    // iteration.
    if (core->setup_handler) {
        tl::expected<void, std::string> outcome;
        try {
            outcome = core->setup_handler(AppHandle(core));
        } catch (const std::exception& e) {
            outcome = tl::unexpected(std::string(e.what()));
        }
        if (!outcome) {
            return make_error(ErrorKind::Internal, outcome.error());
        }
    }
    return app;
}

} // namespace quenfold::webshell
