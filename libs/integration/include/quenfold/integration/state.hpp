#pragma once

// The integration state shared by every integration command: the files it owns, the stored
// record behind its lock, and the lock that lets one connector child run at a time.

#include <quenfold/common/clock.hpp>
#include <quenfold/common/env.hpp>
#include <quenfold/common/poison_lock.hpp>
#include <quenfold/common/result.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace quenfold::integration {

template <class T> using Result = common::Result<T, std::string>;

inline constexpr std::string_view k_application_identifier = "com.brevane.quenfold";
inline constexpr std::string_view k_state_lock_poisoned =
    "Service Integration state lock was poisoned.";
inline constexpr std::string_view k_connector_lock_poisoned =
    "Connector process lock was poisoned.";
// Every command that needs the stored token refuses with this when the token file is gone.
inline constexpr std::string_view k_token_missing = "The X-Token is missing.";
// Commands that need a saved connection refuse with this without one.
inline constexpr std::string_view k_save_configuration_first =
    "Save a connection configuration first.";

// The persistent record of "service-integration.json", members in file order.
struct StoredIntegration {
    std::string endpoint;
    std::string user_id;
    std::string user_name;
    bool basic_enabled = false;
    std::vector<std::string> basic_provider_ids;
    bool basic_provider_selection_initialized = false;
    bool basic_per_agent_controls_migrated = false;
    bool enhanced_enabled = false;
    std::optional<std::uint64_t> last_basic_collected_at;
    std::optional<std::uint64_t> last_basic_reported_at;
    std::optional<std::string> last_basic_error;
    std::optional<std::string> last_enhanced_error;
    std::optional<std::string> enhanced_version;
    std::optional<std::string> enhanced_latest_version;
    std::optional<std::string> enhanced_version_availability;
    std::optional<std::uint64_t> enhanced_last_checked_at;
    std::optional<std::string> enhanced_update_error;
    std::vector<std::string> enhanced_provider_ids;
    bool enhanced_provider_selection_initialized = false;
    bool enhanced_per_agent_controls_migrated = false;

    bool operator==(const StoredIntegration&) const = default;
};

// How connector runs find Codex; the desktop program plugs in the Codex provider's discovery.
struct CodexLocator {
    // The first Codex executable that ran, or none (a failed discovery counts as none).
    std::function<std::optional<std::filesystem::path>()> probe;
    // The search path for children of that executable, or none when it cannot be joined.
    std::function<std::optional<std::string>(const std::filesystem::path&)> child_path;
    // The last discovery report; null before the first discovery.
    std::function<nlohmann::json()> last_report;
};

struct IntegrationPaths {
    std::filesystem::path state_path;
    std::filesystem::path token_path;
    std::filesystem::path connector_dir;
    std::filesystem::path connector_executable;
    std::filesystem::path connector_config_path;
    std::filesystem::path connector_config_backup_path;
    std::filesystem::path connector_config_absent_marker;
    std::vector<std::filesystem::path> shell_profiles;
};

// One per process, shared by every command thread. Paths and the environment snapshot never
// change after start-up.
struct ServiceIntegrationState {
    IntegrationPaths paths;
    // The stored record; "Service Integration state lock".
    common::PoisonMutex<StoredIntegration> record;
    // Guards no data; serialises connector children ("Connector process lock").
    common::PoisonMutex<std::monostate> connector_process_lock;
    // The environment connector children inherit (PATH is replaced per run).
    common::Environment env;
    CodexLocator codex;
    const common::Clock* clock = &common::system_clock();
    // How long a finished connector's output is still read while a descendant holds it open.
    std::chrono::milliseconds output_drain{1000};
    // Caps every connector deadline (tests shorten it).
    std::chrono::milliseconds max_run_deadline{std::chrono::hours(1)};
    // Basic collection's hold, read and changed only under the state lock: no cycle starts while
    // a disconnect runs, and a cycle that started before a disconnect began writes nothing back
    // (its copy holds the old endpoint and user).
    bool disconnecting = false;
    std::uint64_t disconnects_started = 0;

    ServiceIntegrationState(IntegrationPaths p, StoredIntegration stored, common::Environment e,
                            CodexLocator locator)
        : paths(std::move(p)), record(std::move(stored)), env(std::move(e)),
          codex(std::move(locator)) {}
};

// Runs fn on the stored record under the state lock; the poisoned-lock text when a holder
// failed. An exception from fn poisons the lock and propagates.
template <class F>
[[nodiscard]] auto with_record(ServiceIntegrationState& state, F&& fn)
    -> Result<std::conditional_t<std::is_void_v<std::invoke_result_t<F, StoredIntegration&>>,
                                 std::monostate, std::invoke_result_t<F, StoredIntegration&>>> {
    using R = std::invoke_result_t<F, StoredIntegration&>;
    if constexpr (std::is_void_v<R>) {
        if (!state.record.with(std::forward<F>(fn))) {
            return common::unexpected(std::string(k_state_lock_poisoned));
        }
        return std::monostate{};
    } else {
        auto out = state.record.with(std::forward<F>(fn));
        if (!out) {
            return common::unexpected(std::string(k_state_lock_poisoned));
        }
        return std::move(*out);
    }
}

// A locked step's own failure and the lock's failure as one.
[[nodiscard]] Result<void> flatten(Result<Result<void>> nested);

// Whether the record holds a connection: endpoint, user id and user name all saved.
bool has_connection(const StoredIntegration& record);

// A copy of the stored record, taken under the state lock.
[[nodiscard]] Result<StoredIntegration> copy_record(ServiceIntegrationState& state);

// The shell profiles chosen by the final name of SHELL, under `home`.
std::vector<std::filesystem::path> shell_profiles_for(const common::Environment& env,
                                                      const std::filesystem::path& home);

// The paths under the application data directory and the home base (HOME, else the data
// directory).
IntegrationPaths integration_paths(const std::filesystem::path& app_data_dir,
                                   const common::Environment& env);

// Start-up: computes the paths and loads the state file (absent: the empty record). The
// directory must exist. Fails with the OS error text, or with the reader's message followed by
// " at line L column C". Blocking; setup calls it on the main thread.
[[nodiscard]] Result<std::shared_ptr<ServiceIntegrationState>>
build_service_integration_state(const std::filesystem::path& app_data_dir, common::Environment env,
                                CodexLocator codex);

// Parses the bytes of a state file.
[[nodiscard]] Result<StoredIntegration> read_stored_integration(std::string_view bytes);
// The indented file text of a record (no trailing line break).
std::string serialize_stored_integration(const StoredIntegration& record);
// Replaces the state file atomically (mode 0600). The OS error text on failure. Any thread.
[[nodiscard]] Result<void> write_stored_integration(const ServiceIntegrationState& state,
                                                    const StoredIntegration& record);

// The stored token as written, none when no token file exists, or the error text.
[[nodiscard]] Result<std::optional<std::string>>
read_stored_token(const ServiceIntegrationState& state);
// Replaces the token file atomically with mode 0600; a failure keeps the old token.
[[nodiscard]] Result<void> write_stored_token(const ServiceIntegrationState& state,
                                              std::string_view token);
// The stored token, to mask in outputs that would otherwise show it; unreadable counts as none.
std::string token_for_masking(const ServiceIntegrationState& state);
// The stored token; k_token_missing when none is on file, the token file's read error when it
// cannot be read.
[[nodiscard]] Result<std::string> required_token(const ServiceIntegrationState& state);
// The stored token of a saved connection (endpoint, user id and name, and a token on file);
// k_save_configuration_first without one, the token file's read error when it cannot be read.
[[nodiscard]] Result<std::string> saved_connection_token(const ServiceIntegrationState& state,
                                                         const StoredIntegration& record);

// The installer script of an installation is "<prefix><pid>-<nanoseconds>.sh" beside the state
// file.
inline constexpr std::string_view k_installer_script_prefix = ".connector-installer-";
// Far longer than a save keeps its temporary file, so a concurrent save's file is never taken.
// (An installer script is needed only until its shell has opened it.)
inline constexpr std::chrono::seconds k_stale_temporary_age{60};

// Start-up: removes what killed processes left beside the state file: the temporary files of the
// state and token saves (the token ones hold the token) and installer scripts, when they are
// regular files of this user (links are not followed) last written more than `min_age` ago.
// Failures are ignored. Blocking; any thread.
void remove_stale_temporaries(const IntegrationPaths& paths,
                              std::chrono::seconds min_age = k_stale_temporary_age);

// Whole seconds since the epoch; 0 when the clock reads earlier.
std::uint64_t unix_time_seconds(const common::Clock& clock = common::system_clock());
// Whole nanoseconds since the epoch; 0 when the clock reads earlier.
std::uint64_t unix_time_nanoseconds(const common::Clock& clock);

// Appends "credentialStorage" to the platform capabilities reply.
void write_credential_storage(nlohmann::ordered_json& object);

} // namespace quenfold::integration
