/*
 * Connects the updater to the command table: each command is a thin function that turns an updater
 * result into JSON or a rejection text, plus one registration that binds it to its inputs. Status
 * is answered during dispatch from what the manager has published, while check and install run on
 * the blocking pool. Install has two halves: the pre-step runs while the inputs are read, and the
 * body is queued only when the pre-step returns nothing.
 */
#include "app_update_commands.hpp"

#include <memory>
#include <string>
#include <utility>

#include <quenfold/common/result.hpp>
#include <quenfold/version.hpp>

#include "app_update/release_key.hpp"
#include "command_table.hpp"
#include "commands.hpp"

namespace quenfold::desktop {

app_update::UpdaterOptions program_updater_options(const common::Environment& env) {
    app_update::UpdaterOptions options;
    options.current_version = std::string(k_app_version);
    options.manifest_url = app_update::manifest_url_for(app_update::build_update_origin(), env);
    options.public_key = std::string(app_update::k_update_public_key);
    options.env = env;
    return options;
}

BodyResult app_update_status(const app_update::AppUpdateManager& manager) {
    auto status = app_update::current_app_update_status(manager);
    if (!status) {
        return tl::unexpected(std::string(app_update::k_status_unavailable));
    }
    return app_update::app_update_status_json(*status);
}

BodyResult app_update_check(app_update::AppUpdateManager& manager,
                            const app_update::UpdateShell& shell, bool force) {
    QF_TRY_ASSIGN(const auto status, app_update::run_update_check(manager, shell, force));
    return app_update::app_update_status_json(status);
}

std::optional<std::string> app_update_install_prestep(const app_update::AppUpdateManager& manager,
                                                      std::string_view window_label) {
    if (window_label != k_update_install_window) {
        return std::string(k_update_install_wrong_window);
    }
    // Nothing here reserves the state: the answer holds for the moment of reading, and the body
    // starts later on another thread.
    auto status = app_update::current_app_update_status(manager);
    if (!status) {
        return std::string(app_update::k_status_unavailable);
    }
    // The state is compared as text, so this literal must match the updater's spelling exactly; a
    // mismatch would refuse each install with k_check_first.
    if (status->state != "update_available") {
        return std::string(app_update::k_check_first);
    }
    return std::nullopt;
}

BodyResult app_update_install(app_update::AppUpdateManager& manager,
                              const app_update::UpdateShell& shell) {
    return tl::unexpected(app_update::install_update(manager, shell));
}

void register_app_update_commands(CommandTable& table) {
    using app_update::AppUpdateManager;
    using app_update::UpdateShell;
    // The prefix is empty because an at-once command never becomes a pool task, and only a failed
    // pool task uses it.
    table.add({"app_update_status", Answered::at_once, "",
               read_inputs(State<AppUpdateManager>{"manager"},
                           [](const auto& manager) { return app_update_status(*manager); })});
    table.add(
        {"app_update_check", Answered::on_pool, k_update_check_task_failed,
         read_inputs(State<UpdateShell>{"app"}, State<AppUpdateManager>{"manager"},
                     Arg<bool>{"force"}, [](const auto& shell, const auto& manager, bool force) {
                         return app_update_check(*manager, *shell, force);
                     })});
    table.add(
        {"app_update_install", Answered::on_pool, k_update_install_task_failed,
         read_inputs(State<UpdateShell>{"app"}, State<AppUpdateManager>{"manager"}, CallingWindow{},
                     [](const std::shared_ptr<UpdateShell>& shell,
                        const std::shared_ptr<AppUpdateManager>& manager,
                        const std::string& window) -> ArgResult<CommandRun> {
                         // Returning ArgResult<CommandRun> makes the reader call this lambda
                         // during dispatch instead of binding it as the body, so a refusal rejects
                         // the call without queuing a task.
                         if (auto refused = app_update_install_prestep(*manager, window)) {
                             return tl::unexpected(*refused);
                         }
                         // Captures the shared pointers by copy: the reader's values are destroyed
                         // when it returns, and these copies keep the manager and shell alive
                         // until the pool has run the body.
                         return CommandRun{[shell, manager] {
                             return app_update_install(*manager, *shell);
                         }};
                     })});
}

} // namespace quenfold::desktop
