/*
 * Takes the integration off the machine and answers with the refreshed status. Basic collection is
 * held off first; then the agent integrations are removed, the Connector configuration is put
 * back, the shell profiles are cleaned, the files are deleted and the record in memory is emptied.
 * The order matters: the Connector has to run before its directory goes, and the record naming the
 * plugins is emptied last. The steps accept work that is already done, so a disconnect that
 * stopped halfway can be started again.
 */
#include <quenfold/integration/disconnect.hpp>

#include <quenfold/integration/connector.hpp>
#include <quenfold/integration/install.hpp>

#include <quenfold/common/os_error.hpp>

#include "files.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

namespace quenfold::integration {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds k_remove_deadline{60};

// A file that is already gone counts as deleted.
Result<void> delete_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return common::unexpected(common::os_error_text(errno));
    }
    return {};
}

Result<void> remove_agent_integrations(ServiceIntegrationState& state,
                                       const StoredIntegration& record, const std::string& token) {
    // Without the Connector there is nothing to run the removal with, and this must not block the
    // remaining steps.
    if (!connector_present(state)) {
        return {};
    }
    for (const auto& plugin : enhanced_connector_plugins(record)) {
        QF_TRY_ASSIGN(auto run, run_connector_command(state, {"remove", plugin}, std::string("Y\n"),
                                                      k_remove_deadline));
        if (!run.failed) {
            continue;
        }
        const std::string output = connector_output_text(run);
        // A plugin that is already gone counts as removed, which lets a repeated disconnect get
        // past the ones removed earlier.
        if (reports_plugin_missing(output)) {
            continue;
        }
        return common::unexpected("Could not remove the " + plugin +
                                  " integration: " + redact_connector_output(output, token));
    }
    return {};
}

Result<void> restore_connector_configuration(const IntegrationPaths& paths) {
    const bool backup = names_regular_file(paths.connector_config_backup_path);
    // A backup means the earlier file is put back; the marker alone means there was none, so the
    // current file is just deleted. With neither, the configuration is left untouched.
    if (!backup && !names_regular_file(paths.connector_config_absent_marker)) {
        return {};
    }
    struct stat st {};
    // An already missing file is fine. Removing an existing one first makes the copy below create
    // a new file instead of writing through a link.
    if (::stat(paths.connector_config_path.c_str(), &st) == 0 &&
        ::unlink(paths.connector_config_path.c_str()) != 0) {
        return common::unexpected(common::os_error_text(errno));
    }
    if (backup) {
        // copy_file does not create directories, so the parent must exist before the copy.
        QF_TRY(make_private_directory(paths.connector_config_path.parent_path()));
        std::error_code ec;
        fs::copy_file(paths.connector_config_backup_path, paths.connector_config_path,
                      fs::copy_options::overwrite_existing, ec);
        if (ec) {
            return common::unexpected(ec.message());
        }
        // Sets owner-only access whatever mode the backup had.
        if (::chmod(paths.connector_config_path.c_str(), 0600) != 0) {
            return common::unexpected(common::os_error_text(errno));
        }
    }
    // The backup and marker go only after the restore has worked; until then a repeated disconnect
    // still finds them.
    QF_TRY(delete_file(paths.connector_config_backup_path));
    return delete_file(paths.connector_config_absent_marker);
}

Result<void> remove_profile_blocks(const IntegrationPaths& paths) {
    for (const auto& profile : profiles_to_clean(paths)) {
        QF_TRY_ASSIGN(auto text, read_shell_profile(profile));
        if (!text) {
            continue;
        }
        const std::string next = remove_shell_profile_block(*text);
        // Profiles without the block are not rewritten, so their contents and file times stay as
        // they are.
        if (next == *text) {
            continue;
        }
        QF_TRY(write_file_atomically(profile, next));
    }
    return {};
}

Result<void> remove_files(const ServiceIntegrationState& state) {
    std::error_code ec;
    // symlink_status looks at the path itself, so a link with a missing target still counts as
    // present. remove_all then deletes the link, not what it points to.
    if (fs::exists(fs::symlink_status(state.paths.connector_dir, ec))) {
        fs::remove_all(state.paths.connector_dir, ec);
        if (ec) {
            return common::unexpected(ec.message());
        }
    }
    QF_TRY(delete_file(state.paths.token_path));
    return delete_file(state.paths.state_path);
}

} // namespace

Result<IntegrationStatus> disconnect_integration(ServiceIntegrationState& state) {
    // Read while the token file still exists, because it is needed to mask Connector output. A
    // read error stops the disconnect before anything has changed.
    QF_TRY_ASSIGN(auto token, read_stored_token(state));
    // From here until the record is emptied no basic cycle starts, and one that started before
    // writes nothing back.
    const auto hold_collection = [&](StoredIntegration& stored) {
        state.disconnecting = true;
        // The flag is cleared at the end but this count is not put back, so a cycle that began
        // earlier can still tell that a disconnect came in between.
        ++state.disconnects_started;
        return stored;
    };
    QF_TRY_ASSIGN(const StoredIntegration record, with_record(state, hold_collection));
    struct Release {
        ServiceIntegrationState& state;
        // Clears the flag on the early error returns as well as on success. Locals are destroyed
        // after the return value is built, so the final status refresh still runs with the flag
        // set.
        ~Release() {
            (void)with_record(state, [this](StoredIntegration&) { state.disconnecting = false; });
        }
    } release{state};

    const std::string token_text = token.value_or("");
    QF_TRY(remove_agent_integrations(state, record, token_text));
    QF_TRY(restore_connector_configuration(state.paths));
    QF_TRY(remove_profile_blocks(state.paths));
    QF_TRY(remove_files(state));
    // Empties the copy in memory without a write_stored_integration call, as the state file has
    // just been deleted.
    QF_TRY(with_record(state, [](StoredIntegration& stored) { stored = StoredIntegration{}; }));
    return refresh_integration_status(state);
}

} // namespace quenfold::integration
