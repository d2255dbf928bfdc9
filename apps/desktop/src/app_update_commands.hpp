#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_update/app_update.hpp"
#include "command_host.hpp"
#include "ipc_args.hpp"

namespace quenfold::desktop {

inline constexpr const char* k_update_check_task_failed = "The update check task failed: ";
inline constexpr const char* k_update_install_task_failed = "The update installation task failed: ";
inline constexpr std::string_view k_update_install_window = "settings";
inline constexpr std::string_view k_update_install_wrong_window =
    "Updates can be installed only from the settings window.";

// The program's updater settings: its version, the manifest URL of this build (or the loopback
// override), the built-in release key.
app_update::UpdaterOptions program_updater_options(const common::Environment& env);

// `app_update_status`, at once on the main thread: the status as the updater last published it.
[[nodiscard]] BodyResult app_update_status(const app_update::AppUpdateManager& manager);

// `app_update_check` body. Blocking pool.
[[nodiscard]] BodyResult app_update_check(app_update::AppUpdateManager& manager,
                                          const app_update::UpdateShell& shell, bool force);

// `app_update_install` pre-step: the rejection text, or nothing when the body may start. Only
// the settings window may install; the state must be "update_available". Any thread; short.
std::optional<std::string> app_update_install_prestep(const app_update::AppUpdateManager& manager,
                                                      std::string_view window_label);

// `app_update_install` body. Blocking pool; returns only with the failure sentence, since a
// successful install restarts the program.
[[nodiscard]] BodyResult app_update_install(app_update::AppUpdateManager& manager,
                                            const app_update::UpdateShell& shell);

class CommandTable;

// `app_update_status`, `app_update_check`, `app_update_install`. Their context inputs are the
// managed AppUpdateManager ("manager") and the UpdateShell ("app") through which the updater
// reaches the windows.
void register_app_update_commands(CommandTable& table);

} // namespace quenfold::desktop
