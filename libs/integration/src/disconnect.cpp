#include <quenfold/integration/disconnect.hpp>

#include <quenfold/integration/connector.hpp>
#include <quenfold/integration/install.hpp>

#include <quenfold/common/os_error.hpp>

#include "files.hpp"
#include "text.hpp"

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
    if (!connector_present(state)) {
        return {};
    }
    for (const auto& plugin : enhanced_connector_plugins(record)) {
        auto run =
            run_connector_command(state, {"remove", plugin}, std::string("Y\n"), k_remove_deadline);
        if (!run) {
            return common::unexpected(std::move(run.error()));
        }
        if (!run->failed) {
            continue;
        }
        const std::string output = connector_output_text(*run);
        const std::string lowered = text::to_lower(output);
        if (lowered.find("not installed") != std::string::npos ||
            lowered.find("not found") != std::string::npos) {
            continue;
        }
        return common::unexpected("Could not remove the " + plugin +
                                  " integration: " + redact_connector_output(output, token));
    }
    return {};
}

Result<void> restore_connector_configuration(const IntegrationPaths& paths) {
    const bool backup = names_regular_file(paths.connector_config_backup_path);
    if (!backup && !names_regular_file(paths.connector_config_absent_marker)) {
        return {};
    }
    struct stat st {};
    if (::stat(paths.connector_config_path.c_str(), &st) == 0 &&
        ::unlink(paths.connector_config_path.c_str()) != 0) {
        return common::unexpected(common::os_error_text(errno));
    }
    if (backup) {
        const fs::path parent = paths.connector_config_path.parent_path();
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
            return common::unexpected(ec.message());
        }
        if (::chmod(parent.c_str(), 0700) != 0) {
            return common::unexpected(common::os_error_text(errno));
        }
        fs::copy_file(paths.connector_config_backup_path, paths.connector_config_path,
                      fs::copy_options::overwrite_existing, ec);
        if (ec) {
            return common::unexpected(ec.message());
        }
        if (::chmod(paths.connector_config_path.c_str(), 0600) != 0) {
            return common::unexpected(common::os_error_text(errno));
        }
    }
    if (auto deleted = delete_file(paths.connector_config_backup_path); !deleted) {
        return deleted;
    }
    return delete_file(paths.connector_config_absent_marker);
}

Result<void> remove_profile_blocks(const IntegrationPaths& paths) {
    for (const auto& profile : profiles_to_clean(paths)) {
        auto text = read_shell_profile(profile);
        if (!text) {
            return common::unexpected(std::move(text.error()));
        }
        if (!*text) {
            continue;
        }
        const std::string next = remove_shell_profile_block(**text);
        if (next == **text) {
            continue;
        }
        if (auto written = write_file_atomically(profile, next); !written) {
            return written;
        }
    }
    return {};
}

Result<void> remove_files(const ServiceIntegrationState& state) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(state.paths.connector_dir, ec))) {
        fs::remove_all(state.paths.connector_dir, ec);
        if (ec) {
            return common::unexpected(ec.message());
        }
    }
    if (auto deleted = delete_file(state.paths.token_path); !deleted) {
        return deleted;
    }
    return delete_file(state.paths.state_path);
}

} // namespace

Result<IntegrationStatus> disconnect_integration(ServiceIntegrationState& state) {
    auto token = read_stored_token(state);
    if (!token) {
        return common::unexpected(std::move(token.error()));
    }
    // From here until the record is emptied no basic cycle starts, and one that started before
    // writes nothing back.
    auto record = with_record(state, [&](StoredIntegration& stored) {
        state.disconnecting = true;
        ++state.disconnects_started;
        return stored;
    });
    if (!record) {
        return common::unexpected(std::move(record.error()));
    }
    struct Release {
        ServiceIntegrationState& state;
        ~Release() {
            (void)with_record(state, [this](StoredIntegration&) { state.disconnecting = false; });
        }
    } release{state};

    const std::string token_text = token->value_or("");
    if (auto removed = remove_agent_integrations(state, *record, token_text); !removed) {
        return common::unexpected(std::move(removed.error()));
    }
    if (auto restored = restore_connector_configuration(state.paths); !restored) {
        return common::unexpected(std::move(restored.error()));
    }
    if (auto cleaned = remove_profile_blocks(state.paths); !cleaned) {
        return common::unexpected(std::move(cleaned.error()));
    }
    if (auto removed = remove_files(state); !removed) {
        return common::unexpected(std::move(removed.error()));
    }
    auto reset =
        with_record(state, [](StoredIntegration& stored) { stored = StoredIntegration{}; });
    if (!reset) {
        return common::unexpected(std::move(reset.error()));
    }
    return refresh_integration_status(state);
}

} // namespace quenfold::integration
