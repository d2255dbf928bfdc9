/*
 * Does the file system work of start-up: takes the lock that marks the running instance, clears
 * leftover temporary files and removes an old GNOME Shell extension. The lock is an flock on an
 * open descriptor, so the caller must keep the returned fd open; the kernel releases it when the
 * process ends, even by a crash.
 */
#include "startup.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quenfold/common/atomic_file.hpp>
#include <quenfold/common/os_error.hpp>
#include <quenfold/common/process.hpp>
#include <quenfold/common/xdg.hpp>

#include <quenfold/integration/state.hpp>

#include "diagnostic_log.hpp"
#include "notification_credentials.hpp"

namespace quenfold::desktop {
std::optional<std::string> create_private_directory(const std::filesystem::path& path) {
    if (auto made = common::ensure_private_dir(path); !made) {
        return common::os_error_text(made.error().error_number);
    }
    return std::nullopt;
}

void remove_stale_temporaries(const std::filesystem::path& data_dir,
                              const common::Environment& env) {
    // The age limit, shared by both calls, spares a temporary file that a save may still be
    // writing.
    integration::remove_stale_temporaries(integration::integration_paths(data_dir, env));
    common::remove_stale_temporary_files(data_dir / k_notification_credentials_file,
                                         integration::k_stale_temporary_age);
}

InstanceLockResult acquire_instance_lock(const common::Environment& env) {
    // Starts as Unavailable with fd -1, so the early returns below need to fill in only the error.
    InstanceLockResult result;
    // Beside the log and the state files the instances would share, so a start with another
    // runtime directory (ssh, su, autostart) still finds a running instance.
    const LogLocation log = resolve_log_location(env);
    result.path = log.path.parent_path() / "quenfold.lock";
    if (auto error = create_private_directory(log.path.parent_path())) {
        result.error = *error;
        return result;
    }
    if (log.owner_check) {
        // A shared temporary directory: only a directory of our own is trusted.
        struct stat st {};
        const auto dir = result.path.parent_path();
        // lstat does not follow a link, so a symbolic link in the directory's place fails the
        // S_ISDIR test even when it leads to a directory.
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
            result.error = dir.string() + " is not a directory owned by the current user";
            return result;
        }
    }
    // The file's existence means nothing; only the flock counts. O_CLOEXEC keeps programs started
    // later from inheriting the descriptor, which would hold the lock after this process has
    // ended. O_NOFOLLOW makes the open fail if the lock file is a symbolic link.
    const int fd = ::open(result.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        result.error = common::os_error_text(errno);
        return result;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        // LOCK_NB gives EWOULDBLOCK when another open of the file holds the lock; other errors
        // leave the state Unavailable.
        if (err == EWOULDBLOCK) {
            result.state = InstanceLock::AlreadyRunning;
        } else {
            result.error = common::os_error_text(err);
        }
        return result;
    }
    result.state = InstanceLock::Acquired;
    result.fd = fd;
    return result;
}

void remove_obsolete_click_bridge(const common::Environment& env, const std::string& uuid,
                                  const std::function<void(const std::vector<std::string>&)>& run,
                                  const std::function<void(const std::string&)>& report) {
    const auto data = common::xdg_data_home(env, common::home_dir(env));
    if (!data) {
        return;
    }
    const auto dir = *data / "gnome-shell/extensions" / uuid;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return;
    }
    // Comes before the removal, while the extension's files are still there. Its outcome is not
    // known here, and the removal goes ahead regardless.
    run({"gnome-extensions", "disable", uuid});
    std::error_code ec;
    // A link is removed by itself and its target left alone; a real directory goes with its
    // contents.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(dir, ec))) {
        std::filesystem::remove(dir, ec);
    } else {
        std::filesystem::remove_all(dir, ec);
    }
    // Either removal sets ec anew, so an earlier error from symlink_status is not what gets
    // reported.
    if (ec) {
        report("Could not remove the obsolete Quenfold click bridge at " + dir.string() + ": " +
               common::os_error_text(ec.value()));
    }
}

void run_gnome_extensions(const std::vector<std::string>& args) {
    common::ProcessSpec spec;
    spec.argv = args;
    spec.deadline = std::chrono::seconds(10);
    spec.max_stdout_bytes = 64 * 1024;
    spec.max_stderr_bytes = 64 * 1024;
    (void)common::run_process(spec);
}

} // namespace quenfold::desktop
