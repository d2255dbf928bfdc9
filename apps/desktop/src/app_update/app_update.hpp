#pragma once

// The self-updater: its status record and event, the manifest check with its throttle and
// thread, and the verified download and install. Display-free: the window shell is reached only
// through UpdateShell.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <quenfold/common/clock.hpp>
#include <quenfold/common/env.hpp>

#include "poison_lock.hpp"
#include "update_artifact.hpp"

namespace quenfold::app_update {

struct AppUpdateStatus {
    std::string state = "idle";
    std::string current_version;
    std::optional<std::string> latest_version;
    std::optional<std::string> latest_build_number;
    std::optional<std::string> published_at;
    std::optional<std::string> notes;
    std::optional<std::string> notes_zh_cn;
    std::optional<std::string> last_checked_at;
    std::optional<std::uint64_t> downloaded_bytes;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::string> error;

    bool operator==(const AppUpdateStatus&) const = default;
};

// The status record: the eleven keys always present and in their order.
nlohmann::ordered_json app_update_status_json(const AppUpdateStatus& status);
// The same as compact JSON text.
std::string write_app_update_status(const AppUpdateStatus& status);

// What the updater needs of the window shell.
class UpdateShell {
  public:
    virtual ~UpdateShell() = default;
    // Delivers the status record (app_update_status_json) as the event "app-update-status" to
    // every window. Failures are the shell's to swallow.
    virtual void emit_status(const nlohmann::ordered_json& status) const = 0;
    // Ends the event loop in order and starts the program again; does not return.
    [[noreturn]] virtual void restart() const = 0;
};

// How a finished child ended.
struct ProcessEnd {
    bool signaled = false;
    int code = 0; // exit status or signal number

    // "exit status: 100" or "signal: 9 (SIGKILL)".
    std::string describe() const;
};

// Runs the authorization tool with the program's own standard streams and waits, without a
// deadline. The error is the system's text.
class PrivilegedRunner {
  public:
    virtual ~PrivilegedRunner() = default;
    [[nodiscard]] virtual Result<ProcessEnd> run(const std::vector<std::string>& argv) const = 0;
};

// posix_spawn + waitpid.
std::shared_ptr<PrivilegedRunner> make_system_privileged_runner();

struct UpdaterOptions {
    std::string current_version;
    // Full URL of the manifest.
    std::string manifest_url;
    // Base64 text of the minisign public-key file packages must be signed with.
    std::string public_key;
    // Package managers and pkexec are looked for below this directory.
    std::filesystem::path system_root = "/";
    // Empty: TMPDIR, else /tmp.
    std::filesystem::path temp_dir;
    // Trust only this CA (tests); otherwise the system store or SSL_CERT_FILE.
    std::optional<std::filesystem::path> ca_file;
    std::shared_ptr<const common::Clock> clock;
    std::shared_ptr<PrivilegedRunner> runner;
    common::Environment env = common::Environment::current();
};

// The origin of this build's manifest host, or the QUENFOLD_UPDATE_ORIGIN override when that is
// an https URL on a loopback host; the path is always /fennow/quenfold/latest.json.
std::string manifest_url_for(std::string_view build_origin, const common::Environment& env);

inline constexpr std::string_view k_manifest_path = "/fennow/quenfold/latest.json";
inline constexpr std::chrono::seconds k_check_interval{21'600};
inline constexpr std::chrono::seconds k_first_check_delay{30};
inline constexpr std::uint64_t k_max_manifest_bytes = 1'048'576;
inline constexpr std::uint64_t k_max_package_bytes = 1'073'741'824;
inline constexpr std::string_view k_status_unavailable = "App update status is unavailable.";
inline constexpr std::string_view k_check_first = "Check for updates before installing.";

// What the update status lock guards.
struct UpdateRecord {
    AppUpdateStatus status;
    std::optional<UpdateArtifact> pending;
    std::optional<std::chrono::steady_clock::time_point> last_check;
};

// The shared updater state; shared through std::shared_ptr. Any thread.
class AppUpdateManager {
  public:
    explicit AppUpdateManager(UpdaterOptions options);

    const UpdaterOptions& options() const { return m_options; }
    // The update status lock. Hold it only to read, change and copy fields.
    desktop::PoisonMutex<UpdateRecord>& record() const { return m_record; }

  private:
    UpdaterOptions m_options;
    mutable desktop::PoisonMutex<UpdateRecord> m_record;
};

// A copy of the status; nothing when the lock is poisoned.
std::optional<AppUpdateStatus> current_app_update_status(const AppUpdateManager& manager);
// Sets "error" with message, drops the byte counts, emits; returns message.
std::string mark_update_failed(AppUpdateManager& manager, const UpdateShell& shell,
                               std::string message);
void set_update_progress(AppUpdateManager& manager, const UpdateShell& shell,
                         std::uint64_t downloaded, std::optional<std::uint64_t> total);

// One check; the status afterwards, or the failure sentence (also in the status, except for the
// poisoned-lock answer). Blocking: never on the main thread.
[[nodiscard]] Result<AppUpdateStatus> run_update_check(AppUpdateManager& manager,
                                                       const UpdateShell& shell, bool force);

// Waits for the duration on the monotonic clock: true once it has passed, false as soon as a
// stop is requested. The update thread's waits go through it.
using Sleeper = std::function<bool(const std::stop_token& stop, std::chrono::seconds duration)>;
bool sleep_monotonic(const std::stop_token& stop, std::chrono::seconds duration);

// The update thread's body: 30 s, then a check without force every 21,600 s, until a stop is
// requested (a check under way finishes first).
void run_update_check_loop(const std::stop_token& stop,
                           const std::shared_ptr<AppUpdateManager>& manager,
                           const std::shared_ptr<const UpdateShell>& shell,
                           const Sleeper& sleep = sleep_monotonic);

// The update thread, from construction to destruction. Construction throws std::system_error
// when no thread can be started. Destruction asks the thread to stop and joins it; a check
// under way cannot be stopped (its download has no deadline of its own), so after `stop_grace`
// the thread is detached instead and ends with the process, holding only the manager and the
// shell. Destroyed on the update thread itself (the last owner let go in a status event), it
// detaches at once.
class UpdateCheckThread {
  public:
    static constexpr std::chrono::milliseconds k_default_stop_grace{2000};

    UpdateCheckThread(std::shared_ptr<AppUpdateManager> manager,
                      std::shared_ptr<const UpdateShell> shell, Sleeper sleep = sleep_monotonic,
                      std::chrono::milliseconds stop_grace = k_default_stop_grace);
    ~UpdateCheckThread();
    UpdateCheckThread(const UpdateCheckThread&) = delete;
    UpdateCheckThread& operator=(const UpdateCheckThread&) = delete;

  private:
    struct Ended {
        std::mutex mutex;
        std::condition_variable cv;
        bool ended = false;
    };
    std::shared_ptr<Ended> m_ended = std::make_shared<Ended>();
    std::chrono::milliseconds m_stop_grace;
    std::jthread m_thread;
};

// Downloads, verifies and installs the pending package, then restarts through the shell.
// Returns only on failure, with the sentence. Blocking: never on the main thread.
std::string install_update(AppUpdateManager& manager, const UpdateShell& shell);

// Verifies the file open at fd from its start, in one pass: SHA-256 against artifact.sha256 (any
// case) first, then the prehashed minisign signature. Nothing when both hold; else the sentence.
std::optional<std::string> verify_package_descriptor(int fd, const UpdateArtifact& artifact,
                                                     const DecodedSignature& decoded);

// Removes download directories that a successful install left in the temporary directory (a
// failed one removes its own). Directories not owned by this user are left alone, and so are
// those a download or install of a running copy still holds (it locks its directory).
void remove_stale_update_directories(const std::filesystem::path& temp_dir);

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path update_temp_dir(const common::Environment& env);

} // namespace quenfold::app_update
