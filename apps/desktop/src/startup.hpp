#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <quenfold/common/env.hpp>

namespace quenfold::desktop {

enum class InstanceLock { Acquired, AlreadyRunning, Unavailable };

struct InstanceLockResult {
    InstanceLock state = InstanceLock::Unavailable;
    std::filesystem::path path;
    // The open lock file (held for the life of the process) when acquired.
    int fd = -1;
    // Why no lock could be taken (Unavailable).
    std::string error;
};

// Takes the single-instance lock: "quenfold.lock" in the state directory of the diagnostic log,
// whatever XDG_RUNTIME_DIR says. A second instance finds it held.
InstanceLockResult acquire_instance_lock(const common::Environment& env);

// Disables and removes the click-bridge extension that earlier versions installed. `run` starts
// `gnome-extensions` with the given arguments and waits for it; `report` takes a line for
// standard error.
void remove_obsolete_click_bridge(const common::Environment& env, const std::string& uuid,
                                  const std::function<void(const std::vector<std::string>&)>& run,
                                  const std::function<void(const std::string&)>& report);

// Runs gnome-extensions with a 10-second deadline, ignoring how it ends.
void run_gnome_extensions(const std::vector<std::string>& args);

// Creates a private directory (0700) with its missing parents; an existing one is left as is.
// The OS error text on failure.
std::optional<std::string> create_private_directory(const std::filesystem::path& path);

// Start-up of the program and of tools/quenfold-commands-cli, before any command runs: removes
// the temporary files that killed saves and installations left in the application data
// directory (the token's and the notification credentials' hold those secrets), when they are
// this user's regular files older than a minute. Failures are ignored.
void remove_stale_temporaries(const std::filesystem::path& data_dir,
                              const common::Environment& env);

} // namespace quenfold::desktop
