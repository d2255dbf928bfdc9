/*
 * Puts this program's hook into Claude's settings as the status line, takes it out again and
 * reports how things stand. Installing saves the former status line in a backup file, and
 * uninstalling restores it. A preferences file records that collection was turned off, which keeps
 * ensure_claude_status_line from enabling it unasked. Installing and uninstalling both load the
 * settings first and end by reading the status anew, so their result shows what is on disk. An
 * entry counts as this program's own when its command contains the hook argument.
 */
#include "quenfold/claude_code/status_line.hpp"

#include <unistd.h>

#include <cerrno>

#include "quenfold/claude_code/status_cache.hpp"
#include <quenfold/common/atomic_file.hpp>
#include <quenfold/common/os_error.hpp>
#include <quenfold/common/record.hpp>
#include <quenfold/common/result.hpp>
#include <quenfold/common/utf8.hpp>

#include "support.hpp"

namespace quenfold::claude_code {

namespace fs = std::filesystem;

namespace {

// Applies to caches without a capture count, where elapsed time is the one hint left.
constexpr std::uint64_t k_old_cache_patience_seconds = 300;
constexpr int k_refresh_interval_seconds = 60;

// What the operations share: the paths and the settings held in memory. The settings can be any
// kind of JSON, so code that changes them calls require_object first.
struct Common {
    ClaudeConfigDirs dirs;
    fs::path settings_path;
    fs::path backup_path;
    fs::path preferences_path;
    Json settings;
};

// A missing settings file reads as an empty object, so installing can create it. A file that
// exists but cannot be read is an error; treating it as empty would let an install overwrite the
// user's settings.
Result<Common> common_start(const ClaudeContext& ctx) {
    auto dirs = resolve_claude_config_dirs(ctx);
    if (!dirs) {
        return fail(ProviderErrorKind::Unavailable, "Claude configuration directory was not found");
    }
    Common common;
    common.settings_path = dirs->path / k_settings_file;
    common.backup_path = dirs->path / k_backup_file;
    common.preferences_path = dirs->path / k_preferences_file;
    // Moved last, because the three paths above are built from dirs->path.
    common.dirs = std::move(*dirs);
    if (is_regular_file_following(common.settings_path)) {
        QF_TRY_ASSIGN(common.settings,
                      read_json_file_limited(common.settings_path, k_settings_limit));
    } else {
        common.settings = Json::object();
    }
    return common;
}

// The status report copes with settings that are not an object, but setting a key in them needs
// one.
Result<void> require_object(const Json& settings) {
    if (!settings.is_object()) {
        return fail(ProviderErrorKind::InvalidData, "Claude settings must be a JSON object");
    }
    return {};
}

Result<void> remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) {
        return fail(ProviderErrorKind::Operation, common::os_error_text(errno));
    }
    return {};
}

// The defaults describe a user without a preferences file: collection has not been turned off.
struct Preferences {
    std::uint32_t schema_version = 1;
    bool quota_collection_disabled = false;
};

inline auto record_schema(std::type_identity<Preferences>) {
    using R = Preferences;
    return common::record_schema<R>(
        "ClaudeIntegrationPreferences",
        common::field_or_default("schemaVersion", &R::schema_version),
        common::field_or_default("quotaCollectionDisabled", &R::quota_collection_disabled));
}

Result<Preferences> read_preferences(const fs::path& path) {
    return read_schema_one_record<Preferences>(
        path, k_preferences_limit, "Invalid Claude integration preferences: ",
        "Unsupported Claude integration preferences schema ");
}

// Expects the installed, disabled, ambiguous and existing-line members of `status` to be set
// already. Errors outrank everything, and an installed hook outranks the reasons not to install
// one. Of those reasons the first that applies is reported.
std::string quota_state(const ClaudeContext& ctx, const ClaudeStatusLineStatus& status,
                        bool has_errors, const std::optional<ClaudeStatusCache>& cache) {
    if (has_errors) {
        return "error";
    }
    if (status.installed) {
        if (!cache) {
            return "waiting_for_session";
        }
        if (cache->rate_limits.any()) {
            return "available";
        }
        // Claude has had an answer and still sent no window, so waiting longer would not help.
        if (cache->saw_api_response) {
            return "plan_not_provided";
        }
        // The count shows that the hook has run, and no activity was seen, so this stays "waiting"
        // however much time passes.
        if (cache->capture_count != 0) {
            return "waiting_for_quota";
        }
        auto now = ctx.unix_now();
        if (!now) {
            return "waiting_for_quota";
        }
        std::uint64_t since =
            cache->first_captured_at != 0 ? cache->first_captured_at : cache->captured_at;
        // A capture time ahead of the clock gives 0; the plain unsigned difference would wrap to a
        // huge number and end the wait at once.
        std::uint64_t elapsed = *now > since ? *now - since : 0;
        // With a first capture at 1000, a clock at 1299 still waits and one at 1300 does not.
        return elapsed < k_old_cache_patience_seconds ? "waiting_for_quota" : "plan_not_provided";
    }
    if (status.explicitly_disabled) {
        return "disabled";
    }
    if (status.config_ambiguous) {
        return "path_confirmation_required";
    }
    if (status.has_existing_status_line) {
        return "status_line_confirmation_required";
    }
    return "ready_to_enable";
}

} // namespace

// Absent values are written as null, so the set of keys is the same for every status.
Json write_claude_status_line_status(const ClaudeStatusLineStatus& status) {
    Json object = Json::object();
    object["installed"] = status.installed;
    object["hasExistingStatusLine"] = status.has_existing_status_line;
    object["settingsPath"] = status.settings_path;
    object["cachePath"] = status.cache_path;
    object["quotaState"] = status.quota_state;
    object["quotaAvailable"] = status.quota_available;
    object["lastCapturedAt"] =
        status.last_captured_at ? Json(*status.last_captured_at) : Json(nullptr);
    object["claudeVersion"] = status.claude_version ? Json(*status.claude_version) : Json(nullptr);
    object["configSource"] = status.config_source;
    object["configAmbiguous"] = status.config_ambiguous;
    object["configCandidates"] = status.config_candidates;
    object["autoEnableAllowed"] = status.auto_enable_allowed;
    object["explicitlyDisabled"] = status.explicitly_disabled;
    object["lastError"] = status.last_error ? Json(*status.last_error) : Json(nullptr);
    return object;
}

// Quotes the path for the shell that runs the command. Inside single quotes just the quote itself
// is special, so it is written as close, escaped quote, reopen: /opt/it's/q becomes
// '/opt/it'\''s/q'. Spaces and dollar signs need nothing more.
std::optional<std::string> status_line_command_text(const fs::path& executable) {
    const std::string& raw = executable.native();
    if (!common::is_valid_utf8(raw)) {
        return std::nullopt;
    }
    std::string text = "'";
    for (char c : raw) {
        if (c == '\'') {
            text += "'\\''";
        } else {
            text += c;
        }
    }
    text += "' ";
    text += k_hook_argument;
    return text;
}

// Looks for the hook argument and not for the path, so an entry is still recognised after the
// program has moved. The hook uses the same test to avoid calling itself.
bool is_own_status_line(const Json& status_line) {
    if (!status_line.is_object()) {
        return false;
    }
    auto command = status_line.find("command");
    return command != status_line.end() && command->is_string() &&
           command->get_ref<const std::string&>().find(k_hook_argument) != std::string::npos;
}

// Replaces the whole file, so a new preference must be added here as well or it is lost at the
// next install or uninstall.
Result<void> write_claude_integration_preferences(const fs::path& config_directory,
                                                  bool quota_collection_disabled) {
    Json preferences = {{"quotaCollectionDisabled", quota_collection_disabled},
                        {"schemaVersion", 1}};
    return write_json_atomically(config_directory / k_preferences_file, preferences);
}

// Only reads. A missing configuration directory or unreadable settings fail the call, while a bad
// preferences or cache file is reported inside the status, so the rest can still be shown.
Result<ClaudeStatusLineStatus> claude_integration_status(const ClaudeContext& ctx) {
    QF_TRY_ASSIGN(Common config, common_start(ctx));
    ClaudeStatusLineStatus status;
    if (config.settings.is_object()) {
        auto line = config.settings.find("statusLine");
        if (line != config.settings.end()) {
            status.installed = is_own_status_line(*line);
            // A statusLine of null counts as no status line and does not block enabling.
            status.has_existing_status_line = !status.installed && !line->is_null();
        }
    }
    fs::path cache_path = status_cache_path_in(ctx, config.dirs.path);
    status.settings_path = path_text(config.settings_path);
    status.cache_path = path_text(cache_path);
    status.config_source = config.dirs.source;
    status.config_ambiguous = config.dirs.ambiguous;
    for (const auto& candidate : config.dirs.candidates) {
        status.config_candidates.push_back(path_text(candidate));
    }

    std::vector<std::string> errors;
    if (is_regular_file_following(config.preferences_path)) {
        auto preferences = read_preferences(config.preferences_path);
        if (preferences) {
            status.explicitly_disabled = preferences->quota_collection_disabled;
        } else {
            errors.push_back(engine::display_provider_error(preferences.error()));
        }
    }
    std::optional<ClaudeStatusCache> cache;
    if (is_regular_file_following(cache_path)) {
        auto read = read_claude_status_cache(cache_path);
        if (read) {
            cache = std::move(*read);
        } else {
            errors.push_back(engine::display_provider_error(read.error()));
        }
    }

    // Has to follow the steps above, because it reads the members they set and needs the full list
    // of errors.
    status.quota_state = quota_state(ctx, status, !errors.empty(), cache);
    status.quota_available = cache && cache->rate_limits.any();
    if (cache) {
        status.last_captured_at = cache->captured_at;
        status.claude_version = cache->claude_version;
    }
    // Errors block automatic enabling, because an unreadable preferences file may hold the user's
    // choice to keep collection off.
    status.auto_enable_allowed = !status.config_ambiguous && !status.explicitly_disabled &&
                                 !status.has_existing_status_line && errors.empty();
    if (!errors.empty()) {
        std::string joined;
        for (const auto& error : errors) {
            // Two errors read as "first; second".
            joined += joined.empty() ? error : "; " + error;
        }
        status.last_error = std::move(joined);
    }
    return status;
}

// The order of the writes matters: the backup goes first, so the user's status line is already
// saved when the settings are overwritten. A failed write ends the call before the next one.
Result<ClaudeStatusLineStatus> install_claude_status_line(const ClaudeContext& ctx,
                                                          const fs::path& executable) {
    QF_TRY_ASSIGN(Common config, common_start(ctx));
    QF_TRY(require_object(config.settings));
    // A command naming a path with its invalid bytes replaced would name
    // another file, so such a path is refused.
    auto command = status_line_command_text(executable);
    if (!command) {
        return fail(ProviderErrorKind::InvalidData,
                    "The program's path is not valid UTF-8 and cannot be used as Claude's "
                    "status line: " +
                        path_text(executable));
    }
    Json& settings = config.settings;
    std::optional<Json> previous;
    if (auto it = settings.find("statusLine"); it != settings.end()) {
        previous = *it;
    }
    // Backs up just what is not our own entry. On a second install the backup would otherwise be
    // replaced by our own command, and the user's line would be lost. When there was no line, null
    // is saved, which tells the uninstall step to remove the entry.
    if (!previous || !is_own_status_line(*previous)) {
        Json backup = {{"previousStatusLine", previous ? *previous : Json(nullptr)},
                       {"schemaVersion", 1}};
        QF_TRY(write_json_atomically(config.backup_path, backup));
    }
    // Starts from the former object so that its other members survive; the three set below are
    // replaced.
    Json line = previous && previous->is_object() ? *previous : Json::object();
    line["type"] = "command";
    line["command"] = *command;
    line["refreshInterval"] = k_refresh_interval_seconds;
    settings["statusLine"] = std::move(line);
    // Writes to the file behind a symbolic link, since the atomic write ends in a rename that
    // would replace the link itself with a plain file.
    QF_TRY(write_json_atomically(common::link_target(config.settings_path), settings));
    // Clears an earlier choice to keep collection off, because installing is a choice to have it.
    QF_TRY(write_claude_integration_preferences(config.dirs.path, false));
    return claude_integration_status(ctx);
}

// Changes the settings if the entry is still ours. When the user has since set another status
// line, that line and the backup stay, but the cache is still removed and collection still
// recorded as off.
Result<ClaudeStatusLineStatus> uninstall_claude_status_line(const ClaudeContext& ctx) {
    QF_TRY_ASSIGN(Common config, common_start(ctx));
    QF_TRY(require_object(config.settings));
    Json& settings = config.settings;
    auto line = settings.find("statusLine");
    if (line != settings.end() && is_own_status_line(*line)) {
        bool backup_exists = is_regular_file_following(config.backup_path);
        Json backup = Json::object();
        if (backup_exists) {
            QF_TRY_ASSIGN(backup, read_json_file_limited(config.backup_path, k_backup_limit));
        }
        // Points into `backup`, so that object must stay alive and unchanged until the value has
        // been copied into the settings.
        const Json* previous = nullptr;
        if (backup.is_object()) {
            if (auto it = backup.find("previousStatusLine"); it != backup.end()) {
                previous = &*it;
            }
        }
        // No backup, or a saved null, means there was no status line before, so the entry is
        // removed instead of restored.
        if (previous != nullptr && !previous->is_null()) {
            settings["statusLine"] = *previous;
        } else {
            settings.erase("statusLine");
        }
        QF_TRY(write_json_atomically(common::link_target(config.settings_path), settings));
        // The backup goes after the settings are written; if that write fails, the backup is still
        // there for another try.
        if (backup_exists) {
            QF_TRY(remove_file(config.backup_path));
        }
    }
    fs::path cache_path = status_cache_path_in(ctx, config.dirs.path);
    if (is_regular_file_following(cache_path)) {
        // Keeps old quota numbers from being shown once nothing updates them.
        QF_TRY(remove_file(cache_path));
    }
    QF_TRY(write_claude_integration_preferences(config.dirs.path, true));
    return claude_integration_status(ctx);
}

// An installed hook is installed again, which renews the program's path and the interval if either
// has changed. When enabling is not allowed nothing is written, and quota_state in the returned
// status tells why.
Result<ClaudeStatusLineStatus> ensure_claude_status_line(const ClaudeContext& ctx,
                                                         const fs::path& executable) {
    QF_TRY_ASSIGN(ClaudeStatusLineStatus status, claude_integration_status(ctx));
    if (status.installed || status.auto_enable_allowed) {
        return install_claude_status_line(ctx, executable);
    }
    return status;
}

Result<ClaudeStatusLineStatus> claude_integration_status() {
    return claude_integration_status(ClaudeContext::system());
}
Result<ClaudeStatusLineStatus> install_claude_status_line(const fs::path& executable) {
    return install_claude_status_line(ClaudeContext::system(), executable);
}
Result<ClaudeStatusLineStatus> uninstall_claude_status_line() {
    return uninstall_claude_status_line(ClaudeContext::system());
}
Result<ClaudeStatusLineStatus> ensure_claude_status_line(const fs::path& executable) {
    return ensure_claude_status_line(ClaudeContext::system(), executable);
}

} // namespace quenfold::claude_code
