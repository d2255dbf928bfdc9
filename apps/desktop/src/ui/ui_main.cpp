// The user interface of quenfold-desktop: loaded by the executable only in user-interface mode.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <pthread.h>

#include <gtk/gtk.h>

#include <quenfold/codex/probe.hpp>
#include <quenfold/common/result.hpp>
#include <quenfold/context/application_context.hpp>
#include <quenfold/providers/registry.hpp>
#include <quenfold/version.hpp>
#include <quenfold/webshell/app.hpp>

#include "app_update/app_update.hpp"
#include "app_update_commands.hpp"
#include "autostart.hpp"
#include "commands.hpp"
#include "diagnostic_log.hpp"
#include "dropped_files.hpp"
#include "engine_bridge.hpp"
#include "integration_commands.hpp"
#include "startup.hpp"
#include "tray_badge.hpp"
#include "tray_placement.hpp"

#include "app_command_host.hpp"
#include "linux_tray.hpp"
#include "tray_panel.hpp"
#include "ui_main.hpp"

namespace quenfold::desktop {
namespace {

// The updater's way to the windows. Weak, so the update thread does not keep the application
// alive.
class AppUpdateShell final : public app_update::UpdateShell {
  public:
    explicit AppUpdateShell(const webshell::AppHandle& app) : m_app(app) {}

    // Called from the update side, possibly after the application has gone; the lock then yields
    // nothing and the status is dropped.
    void emit_status(const nlohmann::ordered_json& status) const override {
        if (auto app = m_app.lock()) {
            // A status that cannot be delivered changes nothing.
            (void)app->emit_ordered("app-update-status", status);
        }
    }
    // The exit after the branch keeps the noreturn promise: with no application left to restart,
    // the process just ends with status 0.
    [[noreturn]] void restart() const override {
        if (auto app = m_app.lock()) {
            app->restart();
        }
        std::exit(0);
    }

  private:
    webshell::WeakAppHandle m_app;
};

// The returned closure owns the table through a shared pointer, so the table lives as long as the
// builder or the shell holds a copy of the handler.
webshell::CommandHandler command_handler(std::shared_ptr<const CommandTable> table) {
    return [table = std::move(table)](webshell::IpcCall& call) {
        const AppCommandHost host(call.app);
        const CommandCall command{call.command, call.args, call.raw.has_value(), call.window_label};
        // Copied out of the call, and again into both closures of the replier, because a command
        // that runs on the blocking pool answers after this handler has returned and `call` may be
        // gone.
        webshell::Responder responder = call.responder;
        const Replier reply{
            [responder](const nlohmann::ordered_json& value) { responder.resolve_ordered(value); },
            [responder](std::string text) {
                responder.reject(std::move(text));
            }};
        return table->dispatch(host, command, reply);
    };
}

// Runs inside the builder's setup step, after the window events got their app handle. The steps
// run in order and the first one that fails ends setup with its text; states registered before
// that stay with the application.
tl::expected<void, std::string> setup_application(const webshell::AppHandle& app,
                                                  const context::ApplicationContext& ctx,
                                                  const std::shared_ptr<DiagnosticLogger>& logger) {
    // The configuration normally created all of them already.
    for (const char* label : {"tray-panel", "token-history", "settings"}) {
        const webshell::WindowConfig* config = ctx.window(label);
        // A label without a configuration is skipped, and a window that already exists is kept, so
        // no label gets a second window.
        if (config != nullptr && !app.get_window(label)) {
            if (auto created = app.create_window(*config); !created) {
                return tl::unexpected(created.error().message);
            }
        }
    }

    // Updates: the manager, then the update thread, which stops when the application's states go.
    const common::Environment env = common::Environment::current();
    // Done before the manager and its thread exist, so the clean-up cannot meet an update begun by
    // this run.
    app_update::remove_stale_update_directories(app_update::update_temp_dir(env));
    auto update_manager =
        std::make_shared<app_update::AppUpdateManager>(program_updater_options(env));
    // One object serves two holders: the application's states and the update thread. Its weak
    // handle breaks the cycle that would otherwise arise, with the application owning the shell
    // and the shell owning the application.
    auto update_shell = std::make_shared<AppUpdateShell>(app);
    app.manage(update_manager);
    // Registered under the interface type, so a lookup must ask for `app_update::UpdateShell`;
    // asking for the derived class would not find it.
    app.manage<app_update::UpdateShell>(update_shell);
    // Starting a std::thread reports failure by throwing std::system_error; it is turned into an
    // error text here so that setup fails the same way as its other steps.
    try {
        app.manage(std::make_shared<app_update::UpdateCheckThread>(update_manager, update_shell));
    } catch (const std::system_error&) {
        return tl::unexpected(std::string("failed to spawn thread"));
    }

    // The application data directory holds private files.
    auto data_dir = app.app_data_dir();
    if (!data_dir) {
        return tl::unexpected(data_dir.error().message);
    }
    // The result is an optional error, so a value means failure. The directory has to exist before
    // the integration state is loaded from it below.
    if (auto error = create_private_directory(*data_dir)) {
        return tl::unexpected(*error);
    }
    remove_stale_temporaries(*data_dir, env);

    // The integration state; an unreadable or invalid state file ends start-up.
    QF_TRY_ASSIGN(auto integration_state,
                  load_service_integration_state(*data_dir, common::Environment::current()));
    app.manage(std::move(integration_state));

    // Last, so that the panel window and the states above exist before the first click can arrive.
    // A missing status icon alone does not fail setup, since the fallback indicator is tried next.
    return setup_tray_icon(app, logger);
}

// Translates the generated context into the shell's own configuration type. The windows, scripts
// and icon bytes are copied, while assets are served from the context on request.
webshell::AppConfig to_app_config(const std::shared_ptr<const context::ApplicationContext>& ctx) {
    webshell::AppConfig config;
    config.identifier = ctx->identifier;
    config.product_name = ctx->product_name;
    config.windows = ctx->windows;
    const auto& icon = ctx->default_window_icon;
    // Without pixels the default icon stays unset, rather than being set to an empty image.
    if (!icon.rgba.empty()) {
        config.default_icon = webshell::RgbaImage{
            std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.end()), icon.width, icon.height};
    }
    // Holds the context by shared pointer, because pages ask for assets long after this function
    // has returned.
    config.assets = [ctx](std::string_view path) {
        auto response = ctx->serve(path);
        return webshell::Asset{response.status, response.content_type,
                               std::string(response.body.begin(), response.body.end()),
                               std::move(response.headers)};
    };
    config.global_scripts = ctx->global_scripts;
    return config;
}

// Result slot shared by build_context_or_exit and its thread. A null `context` means failure, and
// `error` then holds the reason.
struct ContextBuild {
    std::shared_ptr<const context::ApplicationContext> context;
    std::string error;
};

// Start routine in the form pthread_create wants, with `arg` pointing to the caller's
// ContextBuild. Every exception is caught and turned into text, because one that left a thread's
// start routine would end the whole process without the message printed by the caller.
void* build_context_thread(void* arg) {
    auto* out = static_cast<ContextBuild*>(arg);
    try {
        out->context = std::make_shared<const context::ApplicationContext>(
            context::build_application_context(context::WebAssetTable::embedded()));
    } catch (const std::exception& e) {
        out->error = e.what();
    } catch (...) {
        out->error = "unknown error";
    }
    return nullptr;
}

// The context is large generated data: it is built on a thread with a big stack.
std::shared_ptr<const context::ApplicationContext> build_context_or_exit() {
    // Lives on this stack while the other thread writes to it, so this function must not return
    // before the join.
    ContextBuild build;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    // pthread_create returns its error number directly, and zero means the thread runs.
    if (pthread_create(&thread, &attr, build_context_thread, &build) != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::exit(101);
    }
    pthread_attr_destroy(&attr);
    // Waits for the thread to end, which also makes its writes to `build` visible here; reading
    // the result earlier would be a data race.
    pthread_join(thread, nullptr);
    if (!build.context) {
        std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                     build.error.c_str());
        std::exit(101);
    }
    return build.context;
}

} // namespace

// Registers the managed states and handlers first and builds last, so that setup and the first
// page command find them in place.
tl::expected<webshell::App, std::string>
build_desktop_app(const std::shared_ptr<DiagnosticLogger>& logger) {
    QF_TRY_ASSIGN(auto table, build_command_table(program_command_registrations()));
    webshell::AppBuilder builder;
    DesktopEngine::Options engine_options;
    engine_options.discovery_report = [] {
        return codex::last_codex_discovery_report();
    };
    builder.manage(
        std::make_shared<DesktopEngine>(providers::build_provider_registry(), engine_options));
    builder.manage(std::make_shared<TrayPanelState>());
    builder.manage(std::make_shared<DroppedFiles>());
    builder.manage(logger);
    builder.on_command(command_handler(std::make_shared<const CommandTable>(std::move(table))));
    // A failure here does not come back as an error text: it ends the process with status 101.
    const auto ctx = build_context_or_exit();
    // Copies of this object share one inner state. The copy in the setup closure attaches the app
    // handle, and the copy given to on_window_event sees it from then on.
    const WindowEvents window_events;
    builder.setup([logger, window_events, ctx](const webshell::AppHandle& app) {
        window_events.attach(app);
        return setup_application(app, *ctx, logger);
    });
    builder.on_window_event(window_events);

    // Made before the build because the launch-at-login commands fetch it from the application's
    // states and throw when it is absent.
    QF_TRY_ASSIGN(auto launch_at_login, make_launch_at_login(ctx->product_name));
    builder.manage(std::move(launch_at_login));
    auto app = builder.build(to_app_config(ctx));
    if (!app) {
        return tl::unexpected(app.error().message);
    }
    // Unwrapped and wrapped again, since the builder's error type differs from the plain string
    // used here.
    return std::move(*app);
}

namespace {

// Returns the exit code of the process: 0 when another instance already runs, 101 when the
// application cannot be built, otherwise what the event loop returns.
int run_user_interface() {
    const auto env = common::Environment::current();
    // Stays in this frame until app->run() returns, so the lock object spans the whole run.
    const auto lock = acquire_instance_lock(env);
    if (lock.state == InstanceLock::AlreadyRunning) {
        std::fputs("Quenfold is already running.\n", stderr);
        return 0;
    }
    // Only a warning: start-up goes on, though a second instance may then go unnoticed.
    if (lock.state == InstanceLock::Unavailable) {
        std::fprintf(stderr, "Quenfold could not take its single-instance lock at %s: %s\n",
                     lock.path.c_str(), lock.error.c_str());
    }

    remove_obsolete_click_bridge(
        env, QF_CLICK_BRIDGE_UUID, run_gnome_extensions,
        [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    // Before any other thread exists: the status icon needs X11 (XWayland on Wayland).
    if (env.contains("DISPLAY")) {
        ::setenv("GDK_BACKEND", "x11", 1);
    }
    webshell::prepare_process_environment();

    auto logger = std::make_shared<DiagnosticLogger>(resolve_log_location(env));
    logger->write_entry("INFO", "app", "Quenfold desktop starting",
                        {{"version", k_package_version}, {"platform", "linux"}});

    auto app = build_desktop_app(logger);
    if (!app) {
        std::fprintf(stderr, "error while running Quenfold: %s\n", app.error().c_str());
        return 101;
    }
    return app->run();
}

} // namespace
} // namespace quenfold::desktop

// C linkage keeps the name unmangled and default visibility exports it, so the executable can find
// the entry point by name after loading this library. Both arguments are ignored.
extern "C" __attribute__((visibility("default"))) int quenfold_desktop_ui_main(int, char**) {
    return quenfold::desktop::run_user_interface();
}
