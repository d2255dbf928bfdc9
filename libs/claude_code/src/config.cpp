/*
 * Locates Claude Code's configuration directory and gives the rest of the library its JSON file
 * access and path checks. An environment override wins outright; otherwise the answer is ".claude"
 * under the home directory. claude_config_path stops there, while resolve_claude_config_dirs also
 * scans the home directory for similar directories and marks the result ambiguous if it finds one.
 * System errors become Operation, and oversized or unparsable content becomes InvalidData.
 */
#include "quenfold/claude_code/config.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include <quenfold/common/atomic_file.hpp>
#include <quenfold/common/fs.hpp>
#include <quenfold/common/json.hpp>
#include <quenfold/common/os_error.hpp>
#include <quenfold/common/utf8.hpp>

#include "support.hpp"

namespace quenfold::claude_code {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t k_max_scanned_entries = 64;
constexpr std::size_t k_max_candidates = 16;
constexpr std::string_view k_config_prefix = ".claude";

// HOME even when empty, else USERPROFILE.
std::optional<std::string> home_dir(const ClaudeContext& ctx) {
    if (auto home = ctx.env.get("HOME")) {
        return home;
    }
    return ctx.env.get("USERPROFILE");
}

// Follows symbolic links, so a dangling link counts as absent, as does any path stat cannot reach.
bool exists_following(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool looks_like_config_dir(const fs::path& dir) {
    for (const char* probe : {"settings.json", "stats-cache.json", "history.jsonl", "projects"}) {
        if (exists_following(dir / probe)) {
            return true;
        }
    }
    return false;
}

// Appends directories that resemble the default one. The list must already hold the default as its
// first element. At most 64 entries are examined, not counting "." and "..", and the list stops
// growing at 16, the default included. A home directory that cannot be opened leaves it unchanged.
void scan_home(const fs::path& home, std::vector<fs::path>& candidates) {
    DIR* dir = ::opendir(home.c_str());
    if (dir == nullptr) {
        return;
    }
    std::size_t examined = 0;
    while (examined < k_max_scanned_entries) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        ++examined;
        // ".claude" itself is skipped because the caller has already listed it; ".claude-work"
        // goes on to the checks below.
        if (name.size() < k_config_prefix.size() || !name.starts_with(k_config_prefix) ||
            name == k_config_prefix || !common::is_valid_utf8(name)) {
            continue;
        }
        fs::path candidate = home / fs::path(std::string(name));
        struct stat st {};
        // lstat does not follow links, so a symbolic link is passed over even when it leads to a
        // directory.
        if (::lstat(candidate.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            continue;
        }
        if (looks_like_config_dir(candidate) && candidates.size() < k_max_candidates) {
            candidates.push_back(std::move(candidate));
        }
    }
    ::closedir(dir);
    // readdir gives no useful order. Sorting from the second element makes the result stable and
    // keeps the default first.
    std::sort(candidates.begin() + 1, candidates.end());
}

// The first variable with a non-empty value wins, and its directory becomes the only candidate,
// whether or not it exists.
std::optional<ClaudeConfigDirs> from_override(const ClaudeContext& ctx) {
    for (auto [name, source] : {std::pair{"QUENFOLD_CLAUDE_CONFIG_DIR", "quenfold_override"},
                                std::pair{"CLAUDE_CONFIG_DIR", "claude_config_dir"}}) {
        if (auto value = ctx.env.get_non_empty(name)) {
            ClaudeConfigDirs dirs;
            dirs.path = fs::path(*value);
            dirs.candidates = {dirs.path};
            dirs.source = source;
            // A relative path depends on the working directory, so it is marked ambiguous. The
            // value is not empty, so index 0 exists.
            dirs.ambiguous = (*value)[0] != '/';
            return dirs;
        }
    }
    return std::nullopt;
}

} // namespace

// Gives the same path as resolve_claude_config_dirs without reading the home directory.
std::optional<fs::path> claude_config_path(const ClaudeContext& ctx) {
    if (auto dirs = from_override(ctx)) {
        return std::move(dirs->path);
    }
    auto home = home_dir(ctx);
    if (!home) {
        return std::nullopt;
    }
    return fs::path(*home) / ".claude";
}

std::optional<ClaudeConfigDirs> resolve_claude_config_dirs(const ClaudeContext& ctx) {
    if (auto dirs = from_override(ctx)) {
        return dirs;
    }
    auto home = home_dir(ctx);
    if (!home) {
        return std::nullopt;
    }
    ClaudeConfigDirs dirs;
    dirs.path = fs::path(*home) / ".claude";
    dirs.candidates = {dirs.path};
    dirs.source = "default";
    scan_home(fs::path(*home), dirs.candidates);
    // The default is listed without checking that it exists, so one similar directory is enough to
    // reach 2.
    dirs.ambiguous = dirs.candidates.size() >= 2;
    return dirs;
}

Result<Json> read_json_file_limited(const fs::path& path, std::uint64_t limit_bytes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return fail(ProviderErrorKind::Operation, common::os_error_text(errno));
    }
    // A file of exactly limit_bytes passes. The size check spares reading a file already known to
    // be too large.
    if (static_cast<std::uint64_t>(st.st_size) > limit_bytes) {
        return fail(ProviderErrorKind::InvalidData, path_text(path) + " is too large");
    }
    auto bytes = common::read_file_bounded(path, limit_bytes);
    if (!bytes) {
        // Grown past the limit since the size was read.
        if (bytes.error().kind == common::IoError::Kind::TooLarge) {
            return fail(ProviderErrorKind::InvalidData, path_text(path) + " is too large");
        }
        return fail(ProviderErrorKind::Operation,
                    common::os_error_text(bytes.error().error_number));
    }
    auto parsed = parse_json_text(*bytes);
    if (!parsed) {
        return fail(ProviderErrorKind::InvalidData, parsed.error());
    }
    return std::move(*parsed);
}

Result<void> write_json_atomically(const fs::path& path, const Json& value,
                                   common::AtomicMode mode) {
    // A bare file name has no parent, so there is nothing to create.
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            return fail(ProviderErrorKind::Operation, common::os_error_text(ec.value()));
        }
    }
    auto written = common::write_file_atomic(path, common::dump_pretty(value), mode);
    if (!written) {
        return fail(ProviderErrorKind::Operation,
                    common::os_error_text(written.error().error_number));
    }
    return {};
}

// For messages and display only: invalid UTF-8 is replaced, so the text may not lead back to the
// same file.
std::string path_text(const fs::path& path) {
    return common::lossy_utf8(path.native());
}

bool is_regular_file_following(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory_following(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace quenfold::claude_code
