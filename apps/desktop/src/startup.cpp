#include "startup.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quenfold/common/os_error.hpp>
#include <quenfold/common/process.hpp>

#include "diagnostic_log.hpp"

namespace quenfold::desktop {
namespace {

const char* non_empty(const GetEnv& getenv, const char* name) {
    const char* value = getenv(name);
    return (value != nullptr && *value != '\0') ? value : nullptr;
}

} // namespace

GetEnv process_getenv() {
    return [](const char* name) {
        return std::getenv(name);
    };
}

std::optional<std::string> create_private_directory(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        return common::os_error_text(ec.value());
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return common::os_error_text(errno);
    }
    return std::nullopt;
}

InstanceLockResult acquire_instance_lock(const GetEnv& getenv) {
    InstanceLockResult result;
    bool owner_check = false;
    if (const char* runtime = non_empty(getenv, "XDG_RUNTIME_DIR")) {
        result.path = std::filesystem::path(runtime) / "quenfold.lock";
    } else {
        const LogLocation log = resolve_log_location(getenv);
        result.path = log.path.parent_path() / "quenfold.lock";
        owner_check = log.owner_check;
        if (auto error = create_private_directory(log.path.parent_path())) {
            result.error = *error;
            return result;
        }
    }
    if (owner_check) {
        // A shared temporary directory: only a directory of our own is trusted.
        struct stat st {};
        const auto dir = result.path.parent_path();
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
            result.error = dir.string() + " is not a directory owned by the current user";
            return result;
        }
    }
    const int fd = ::open(result.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        result.error = common::os_error_text(errno);
        return result;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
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

void remove_obsolete_click_bridge(const GetEnv& getenv, const std::string& uuid,
                                  const std::function<void(const std::vector<std::string>&)>& run,
                                  const std::function<void(const std::string&)>& report) {
    std::filesystem::path data;
    if (const char* xdg = non_empty(getenv, "XDG_DATA_HOME")) {
        data = xdg;
    } else if (const char* home = non_empty(getenv, "HOME")) {
        data = std::filesystem::path(home) / ".local/share";
    } else {
        return;
    }
    const auto dir = data / "gnome-shell/extensions" / uuid;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return;
    }
    run({"gnome-extensions", "disable", uuid});
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(dir, ec))) {
        std::filesystem::remove(dir, ec);
    } else {
        std::filesystem::remove_all(dir, ec);
    }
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
