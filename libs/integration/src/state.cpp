/*
 * Keeps the integration's record and token on disk and works out where its files live. At start-up
 * build_service_integration_state derives the paths, loads the JSON record and wraps both in the
 * shared state. After that, callers edit the record inside with_record and save it with
 * write_stored_integration. The token has a file of its own and is read from disk at each request,
 * so a new token takes effect without a restart. The rest clears old temporary files and supplies
 * timestamps.
 */
#include <quenfold/integration/state.hpp>

#include <quenfold/common/atomic_file.hpp>
#include <quenfold/common/fs.hpp>
#include <quenfold/common/json.hpp>
#include <quenfold/common/os_error.hpp>
#include <quenfold/common/record.hpp>
#include <quenfold/common/utf8.hpp>

#include "files.hpp"

#include <algorithm>

namespace quenfold::integration {

// The strings are the key names in the state file on disk: renaming one cuts its value off from
// files already written under the old name. The parameter has no name because it serves only to
// pick the overload for this type.
inline auto record_schema(std::type_identity<StoredIntegration>) {
    using R = StoredIntegration;
    using common::field_or_default;
    return common::record_schema<R>(
        "StoredIntegration", field_or_default("endpoint", &R::endpoint),
        field_or_default("userId", &R::user_id), field_or_default("userName", &R::user_name),
        field_or_default("basicEnabled", &R::basic_enabled),
        field_or_default("basicProviderIds", &R::basic_provider_ids),
        field_or_default("basicProviderSelectionInitialized",
                         &R::basic_provider_selection_initialized),
        field_or_default("basicPerAgentControlsMigrated", &R::basic_per_agent_controls_migrated),
        field_or_default("enhancedEnabled", &R::enhanced_enabled),
        field_or_default("lastBasicCollectedAt", &R::last_basic_collected_at),
        field_or_default("lastBasicReportedAt", &R::last_basic_reported_at),
        field_or_default("lastBasicError", &R::last_basic_error),
        field_or_default("lastEnhancedError", &R::last_enhanced_error),
        field_or_default("enhancedVersion", &R::enhanced_version),
        field_or_default("enhancedLatestVersion", &R::enhanced_latest_version),
        field_or_default("enhancedVersionAvailability", &R::enhanced_version_availability),
        field_or_default("enhancedLastCheckedAt", &R::enhanced_last_checked_at),
        field_or_default("enhancedUpdateError", &R::enhanced_update_error),
        field_or_default("enhancedProviderIds", &R::enhanced_provider_ids),
        field_or_default("enhancedProviderSelectionInitialized",
                         &R::enhanced_provider_selection_initialized),
        field_or_default("enhancedPerAgentControlsMigrated",
                         &R::enhanced_per_agent_controls_migrated));
}

namespace {

// Larger than any state file this program writes; a bound keeps a stray huge file from
// exhausting memory at start-up.
constexpr std::size_t k_max_state_bytes = 16 * 1024 * 1024;
// Bounds the token read at 1 MiB, a sixteenth of the limit for the state file.
constexpr std::size_t k_max_token_bytes = 1024 * 1024;

// Whole units since the epoch, rounded down: 1.9 seconds counts as 1 when Unit is seconds.
template <class Unit> std::uint64_t since_epoch(const common::Clock& clock) {
    const auto since = clock.wall_now().time_since_epoch();
    // A clock set before 1970 gives a negative count, and the cast below would turn -1 into
    // 18446744073709551615; such times count as 0.
    if (since.count() < 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(std::chrono::duration_cast<Unit>(since).count());
}

} // namespace

// The outer Result is the lock's, the inner one the step's. The inner one exists only if the outer
// succeeded, so the outer is tested first.
Result<void> flatten(Result<Result<void>> nested) {
    QF_TRY(nested);
    return std::move(*nested);
}

// Says nothing about the token, which is in a separate file; callers that need a usable connection
// check for it as well.
bool has_connection(const StoredIntegration& record) {
    return !record.endpoint.empty() && !record.user_id.empty() && !record.user_name.empty();
}

// A snapshot taken under the lock, so a caller can do slow work such as connector runs without
// holding it. Later changes to the record do not show in the copy.
Result<StoredIntegration> copy_record(ServiceIntegrationState& state) {
    return with_record(state, [](StoredIntegration& record) { return record; });
}

// Picks the start-up files by the last part of SHELL. "/usr/bin/bash" gives both bash files, while
// an unset SHELL or another shell such as fish gives .profile.
std::vector<std::filesystem::path> shell_profiles_for(const common::Environment& env,
                                                      const std::filesystem::path& home) {
    std::string name = "sh";
    if (auto shell = env.get("SHELL")) {
        // "/bin/zsh/" and "/bin/zsh/." still name zsh.
        std::string_view value = *shell;
        // The size test keeps a lone "/" from being cut to nothing; its file name is empty, so the
        // default "sh" stays in force. "/bin/zsh/." loses two characters and "/bin/zsh/" one, and
        // both become "/bin/zsh".
        while (value.size() > 1 && (value.ends_with('/') || value.ends_with("/."))) {
            value.remove_suffix(value.ends_with('/') ? 1 : 2);
        }
        const std::string last = std::filesystem::path(value).filename().string();
        if (!last.empty() && last != "." && last != ".." && common::is_valid_utf8(last)) {
            name = last;
        }
    }
    if (name == "zsh") {
        return {home / ".zshrc"};
    }
    // Login shells of bash read .bash_profile and interactive non-login shells read .bashrc, so
    // one file alone would miss some terminals.
    if (name == "bash") {
        return {home / ".bash_profile", home / ".bashrc"};
    }
    return {home / ".profile"};
}

// The connector's config and the shell profiles sit under the home directory, the rest under
// app_data_dir. Without a home directory, everything ends up under app_data_dir.
IntegrationPaths integration_paths(const std::filesystem::path& app_data_dir,
                                   const common::Environment& env) {
    // An empty HOME would put the connector's files relative to the working directory.
    const std::filesystem::path home = common::home_dir(env).value_or(app_data_dir);
    IntegrationPaths paths;
    paths.state_path = app_data_dir / "service-integration.json";
    paths.token_path = app_data_dir / "service-integration.token";
    paths.connector_dir = app_data_dir / "connector";
    paths.connector_executable = paths.connector_dir / "current" / "bin" / "tethermill";
    paths.connector_config_path = home / ".tethermill" / "config.json";
    paths.connector_config_backup_path = app_data_dir / "connector-config.backup.json";
    paths.connector_config_absent_marker = app_data_dir / ".connector-config-originally-absent";
    paths.shell_profiles = shell_profiles_for(env, home);
    return paths;
}

// Reads the state file once, before the state is shared, so no lock is needed here.
Result<std::shared_ptr<ServiceIntegrationState>>
build_service_integration_state(const std::filesystem::path& app_data_dir, common::Environment env,
                                CodexLocator codex) {
    // Must come before env is moved into the state below, since the paths depend on HOME and
    // SHELL.
    IntegrationPaths paths = integration_paths(app_data_dir, env);
    StoredIntegration record;
    auto bytes = common::read_file_bounded(paths.state_path, k_max_state_bytes);
    if (bytes) {
        QF_TRY_ASSIGN(record, read_stored_integration(*bytes));
    } else if (bytes.error().kind != common::IoError::Kind::NotFound) {
        return common::unexpected(io_error_text(bytes.error()));
    }
    return std::make_shared<ServiceIntegrationState>(std::move(paths), std::move(record),
                                                     std::move(env), std::move(codex));
}

Result<StoredIntegration> read_stored_integration(std::string_view bytes) {
    return common::read_record_text<StoredIntegration>(bytes);
}

// Indented by two spaces. The replace handler turns invalid UTF-8 in a string into U+FFFD; with
// the default handler dump would throw, and the record could not be saved.
std::string serialize_stored_integration(const StoredIntegration& record) {
    return common::write_record<nlohmann::ordered_json>(record).dump(
        2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<void> write_stored_integration(const ServiceIntegrationState& state,
                                      const StoredIntegration& record) {
    // Mode 0600 lets just the owner read and write the file.
    auto written =
        common::write_file_atomic(state.paths.state_path, serialize_stored_integration(record),
                                  common::AtomicMode{0600, true});
    if (!written) {
        return common::unexpected(io_error_text(written.error()));
    }
    return {};
}

// No file is a success with an empty optional, while an unreadable file or invalid UTF-8 is an
// error. Callers must keep these apart: an error ends a status refresh, a missing token merely
// shows as absent. An empty file counts as a token that is present but empty.
Result<std::optional<std::string>> read_stored_token(const ServiceIntegrationState& state) {
    auto bytes = common::read_file_bounded(state.paths.token_path, k_max_token_bytes);
    if (!bytes) {
        if (bytes.error().kind == common::IoError::Kind::NotFound) {
            return std::optional<std::string>();
        }
        return common::unexpected(io_error_text(bytes.error()));
    }
    if (!common::is_valid_utf8(*bytes)) {
        return common::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    return std::optional<std::string>(std::move(*bytes));
}

// Stores the bytes as given, with no newline added, because read_stored_token returns them
// untrimmed.
Result<void> write_stored_token(const ServiceIntegrationState& state, std::string_view token) {
    auto written =
        common::write_file_atomic(state.paths.token_path, token, common::AtomicMode{0600, true});
    if (!written) {
        return common::unexpected(io_error_text(written.error()));
    }
    return {};
}

std::string token_for_masking(const ServiceIntegrationState& state) {
    auto token = read_stored_token(state);
    // The first star opens the Result, the second the optional. An empty answer makes
    // text::mask_token return its text unchanged.
    return token && *token ? **token : std::string();
}

Result<std::string> required_token(const ServiceIntegrationState& state) {
    QF_TRY_ASSIGN(auto token, read_stored_token(state));
    if (!token) {
        return common::unexpected(std::string(k_token_missing));
    }
    return std::move(*token);
}

Result<std::string> saved_connection_token(const ServiceIntegrationState& state,
                                           const StoredIntegration& record) {
    // Checked before the token file is touched, so an incomplete connection is reported as such
    // even when that file cannot be read.
    if (!has_connection(record)) {
        return common::unexpected(std::string(k_save_configuration_first));
    }
    QF_TRY_ASSIGN(auto token, read_stored_token(state));
    if (!token) {
        // The same message as for an incomplete connection, because saving the configuration is
        // the remedy for both; required_token reports k_token_missing instead.
        return common::unexpected(std::string(k_save_configuration_first));
    }
    return std::move(*token);
}

// min_age spares young files, which a write or installer still running may be using.
void remove_stale_temporaries(const IntegrationPaths& paths, std::chrono::seconds min_age) {
    common::remove_stale_temporary_files(paths.state_path, min_age);
    common::remove_stale_temporary_files(paths.token_path, min_age);
    // Accepts just the prefix, digits, one dash, digits and ".sh", so other scripts in the data
    // directory are left in place. After the prefix, "12-345.sh" matches, while "12.sh", "12-.sh"
    // and "1-2-3.sh" do not: in the last, the part after the first dash is "2-3", which is not all
    // digits.
    const auto is_installer_script = [](std::string_view name) {
        if (!name.starts_with(k_installer_script_prefix) || !name.ends_with(".sh")) {
            return false;
        }
        name.remove_prefix(k_installer_script_prefix.size());
        name.remove_suffix(3);
        const auto dash = name.find('-');
        const auto digits = [](std::string_view part) {
            // all_of is true for an empty range, so without the empty test a name with nothing
            // before or after the dash would match.
            return !part.empty() && std::all_of(part.begin(), part.end(),
                                                [](char c) { return c >= '0' && c <= '9'; });
        };
        return dash != std::string_view::npos && digits(name.substr(0, dash)) &&
               digits(name.substr(dash + 1));
    };
    common::remove_stale_files(paths.state_path.parent_path(), is_installer_script, min_age);
}

std::uint64_t unix_time_seconds(const common::Clock& clock) {
    return since_epoch<std::chrono::seconds>(clock);
}

std::uint64_t unix_time_nanoseconds(const common::Clock& clock) {
    return since_epoch<std::chrono::nanoseconds>(clock);
}

// A fixed description for display that gives away neither the path nor the token. A new key in an
// ordered_json goes to the end, so the place of this call decides where it appears.
void write_credential_storage(nlohmann::ordered_json& object) {
    object["credentialStorage"] = "a protected local file";
}

} // namespace quenfold::integration
