/*
 * Installs the connector by downloading a shell script, running it with /bin/sh and completing the
 * setup around its result. install_enhanced_connector drives this: it needs a connection and a
 * token, downloads only when the executable is absent, and otherwise repeats just the finishing
 * steps. The existing connector configuration is preserved before the installer runs. The PATH
 * line lives in a block between two markers in the shell profiles, so writing it again first
 * removes the old one. The stored record changes only after the connector's version has been read.
 */
#include <quenfold/integration/install.hpp>

#include <quenfold/integration/connector.hpp>
#include <quenfold/integration/export.hpp>

#include <quenfold/common/atomic_file.hpp>
#include <quenfold/common/fs.hpp>
#include <quenfold/common/http.hpp>
#include <quenfold/common/os_error.hpp>
#include <quenfold/common/url.hpp>
#include <quenfold/common/utf8.hpp>

#include "files.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <system_error>
#include <utility>

#ifndef QF_DOWNLOAD_ORIGIN
#error "QF_DOWNLOAD_ORIGIN must name the https origin of the connector installer"
#endif

namespace quenfold::integration {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds k_installer_deadline{120};
constexpr std::chrono::milliseconds k_download_timeout{30000};
constexpr std::size_t k_max_profile_bytes = 16 * 1024 * 1024;

// Follows links, so a dangling link counts as absent, as does a path whose lookup fails.
bool path_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Result<fs::path> install_directory(const IntegrationPaths& paths) {
    const fs::path dir = paths.connector_executable.parent_path();
    if (dir.empty()) {
        return common::unexpected(std::string(k_connector_path_invalid));
    }
    // The directory goes into a line of shell code between markers.
    const std::string& text = dir.native();
    // A line break would split the export line, and a marker inside the path would mislead
    // remove_shell_profile_block, which searches for plain text. Invalid UTF-8 would make
    // read_shell_profile reject the profile on the next run.
    if (!common::is_valid_utf8(text) || text.find('\n') != std::string::npos ||
        text.find('\r') != std::string::npos || text.find(k_profile_begin) != std::string::npos ||
        text.find(k_profile_end) != std::string::npos) {
        return common::unexpected(std::string(k_connector_path_unsafe));
    }
    return dir;
}

std::string path_block(const fs::path& install_dir) {
    std::string quoted;
    for (char c : install_dir.native()) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and a new one opened: o'n becomes 'o'\''n' once the outer quotes are on.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return std::string(k_profile_begin) + "\nexport PATH='" + quoted + "':\"$PATH\"\n" +
           std::string(k_profile_end);
}

} // namespace

// An absent file gives no value, while an empty one gives an empty string; write_shell_path_block
// relies on the difference when it decides whether a write is needed.
Result<std::optional<std::string>> read_shell_profile(const fs::path& path) {
    auto bytes = common::read_file_bounded(path, k_max_profile_bytes);
    if (!bytes) {
        if (bytes.error().kind == common::IoError::Kind::NotFound) {
            return std::optional<std::string>();
        }
        return common::unexpected(io_error_text(bytes.error()));
    }
    if (!common::is_valid_utf8(*bytes)) {
        return common::unexpected(path.string() + ": stream did not contain valid UTF-8");
    }
    return std::optional<std::string>(std::move(*bytes));
}

namespace {

Result<void> preserve_connector_configuration(const IntegrationPaths& paths) {
    // Either file shows that the state before the first installation is already recorded. Copying
    // again on a later run would replace it with a configuration the installer may have changed.
    if (path_exists(paths.connector_config_backup_path) ||
        path_exists(paths.connector_config_absent_marker)) {
        return {};
    }
    if (names_regular_file(paths.connector_config_path)) {
        std::error_code ec;
        fs::copy_file(paths.connector_config_path, paths.connector_config_backup_path,
                      fs::copy_options::none, ec);
        if (ec) {
            return common::unexpected("Could not preserve the existing Connector configuration: " +
                                      ec.message());
        }
        if (::chmod(paths.connector_config_backup_path.c_str(), 0600) != 0) {
            return common::unexpected(common::os_error_text(errno));
        }
        return {};
    }
    // The marker's existence is the whole message: there was no regular configuration file to
    // copy. O_EXCL and O_NOFOLLOW insist on a new file, so a dangling link, which path_exists
    // reports as absent, makes this fail instead of being followed.
    const int fd = ::open(paths.connector_config_absent_marker.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return common::unexpected(common::os_error_text(errno));
    }
    ::close(fd);
    return {};
}

// What the stream handlers leave behind: `status` is set once a response head has arrived,
// `refusal` only when a handler itself stopped the transfer.
struct Download {
    std::optional<long> status;
    std::optional<std::string> refusal;
    std::string body;
};

Result<std::string> download_installer(const ServiceIntegrationState& state,
                                       const std::string& origin) {
    common::HttpRequest request;
    request.url = origin + "/tethermill/install.sh";
    request.timeout = k_download_timeout;
    request.connect_timeout = k_download_timeout;
    // The script runs as the user: it comes only from this origin, over TLS.
    request.https_only = true;
    request.follow_redirects = false;
    Download got;
    common::HttpStreamHandlers handlers;
    handlers.on_head = [&](const common::HttpResponse& head) {
        got.status = head.status;
        if (head.status < 200 || head.status > 299) {
            got.refusal =
                "Connector installer download returned HTTP " + std::to_string(head.status);
            return false;
        }
        // An early stop for a declared size over the limit, including one too big for 64 bits. A
        // value such as "12x" is ignored here; on_chunk still counts the bytes actually received.
        if (auto length = head.header("Content-Length")) {
            std::uint64_t value = 0;
            const auto [ptr, ec] =
                std::from_chars(length->data(), length->data() + length->size(), value);
            if (ec == std::errc::result_out_of_range ||
                (ec == std::errc() && ptr == length->data() + length->size() &&
                 value > k_max_installer_bytes)) {
                got.refusal = std::string(k_installer_large);
                return false;
            }
        }
        return true;
    };
    handlers.on_chunk = [&](std::string_view chunk) {
        if (got.body.size() + chunk.size() > k_max_installer_bytes) {
            got.refusal = std::string(k_installer_empty_or_large);
            return false;
        }
        got.body.append(chunk);
        return true;
    };
    const common::HttpClient client(state.env);
    auto sent = client.send_streaming(request, handlers);
    // Looked at before `sent`, so that the handler's own reason is reported and not a general
    // message about an interrupted transfer.
    if (got.refusal) {
        return common::unexpected(std::move(*got.refusal));
    }
    if (!sent) {
        // With a status the server had answered and reading the body failed; without one no
        // response came at all.
        if (got.status) {
            return common::unexpected("Could not read the Connector installer: " +
                                      sent.error().message);
        }
        return common::unexpected("Could not download the Connector installer: " +
                                  sent.error().message);
    }
    if (got.body.empty()) {
        return common::unexpected(std::string(k_installer_empty_or_large));
    }
    // A member of a local object is not moved implicitly on return; without std::move the script
    // would be copied.
    return std::move(got.body);
}

// Writes the script beside the state file, under a name made of the process id and the clock in
// nanoseconds. On success the caller has to remove it.
Result<fs::path> write_installer_script(const ServiceIntegrationState& state,
                                        std::string_view bytes) {
    const fs::path script = state.paths.state_path.parent_path() /
                            (std::string(k_installer_script_prefix) + std::to_string(::getpid()) +
                             "-" + std::to_string(unix_time_nanoseconds(*state.clock)) + ".sh");
    const int fd =
        ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        return common::unexpected(common::os_error_text(errno));
    }
    std::string_view rest = bytes;
    int err = 0;
    // One write may take only part of the bytes, so the rest is offered again. An interrupted call
    // is repeated, and a write of zero bytes counts as an I/O error so that the loop cannot spin
    // forever.
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closing can report a write error that came late; an earlier error is kept, being the cause.
    if (::close(fd) != 0 && err == 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlink(script.c_str());
        return common::unexpected(common::os_error_text(err));
    }
    return script;
}

// What an installation does after the installer: the modes of the connector's configuration
// and the PATH block. Also run again when the executable is already there, so an installation
// that failed after its installer is completed.
Result<void> finish_installation(const ServiceIntegrationState& state) {
    const fs::path config_dir = state.paths.connector_config_path.parent_path();
    std::error_code ec;
    // A directory that does not exist is passed over, but one whose mode cannot be changed ends
    // the installation with an error.
    if (fs::is_directory(config_dir, ec) && ::chmod(config_dir.c_str(), 0700) != 0) {
        return common::unexpected(common::os_error_text(errno));
    }
    if (names_regular_file(state.paths.connector_config_path) &&
        ::chmod(state.paths.connector_config_path.c_str(), 0600) != 0) {
        return common::unexpected(common::os_error_text(errno));
    }
    return write_shell_path_block(state);
}

} // namespace

std::string connector_download_origin(const common::Environment& env) {
    if (auto origin = common::loopback_https_override(env, k_connector_origin_variable)) {
        return *origin;
    }
    std::string origin = QF_DOWNLOAD_ORIGIN;
    // Callers append paths that begin with a slash, so a trailing one here would be doubled.
    while (!origin.empty() && origin.back() == '/') {
        origin.pop_back();
    }
    return origin;
}

// Removes each complete block and returns the text unchanged if there is none. With B and E for
// the markers, the lines a, B, b, B, x, E, c become a, B, b, c.
std::string remove_shell_profile_block(std::string_view input) {
    std::string text(input);
    std::size_t from = 0;
    for (;;) {
        std::size_t begin = text.find(k_profile_begin, from);
        if (begin == std::string::npos) {
            return text;
        }
        const std::size_t end = text.find(k_profile_end, begin + k_profile_begin.size());
        if (end == std::string::npos) {
            return text;
        }
        // A begin marker left without its end (edited by hand) keeps the user's lines after it:
        // only the last begin marker before the end marker opens the block.
        for (std::size_t next = text.find(k_profile_begin, begin + k_profile_begin.size());
             next != std::string::npos && next < end;
             next = text.find(k_profile_begin, next + k_profile_begin.size())) {
            begin = next;
        }
        // The line break after the end marker belongs to the block, matching the one
        // write_shell_path_block adds; otherwise each rewrite would leave another empty line.
        std::size_t stop = end + k_profile_end.size();
        if (stop < text.size() && text[stop] == '\n') {
            ++stop;
        }
        text.erase(begin, stop - begin);
        // Searching starts over because the erased text has shifted everything behind it. Each
        // pass removes a pair of markers, so the loop ends.
        from = 0;
    }
}

Result<void> write_file_atomically(const fs::path& target, std::string_view bytes) {
    // Writing to the file behind a link keeps the link itself in place, as with profiles linked
    // from elsewhere.
    const fs::path file = common::link_target(target);
    mode_t mode = 0644;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
        // The mask drops the file type bits and keeps the permissions, which the replacement file
        // takes over; 0644 applies only when the lookup fails.
        mode = st.st_mode & 07777;
    }
    auto written = common::write_file_atomic(file, bytes, common::AtomicMode{mode, true});
    if (!written) {
        return common::unexpected(std::move(written.error().message));
    }
    return {};
}

// Lists only files that exist, so no profile is created for the PATH block. If bash has none of
// its three files, it contributes nothing.
std::vector<fs::path> path_block_profiles(const IntegrationPaths& paths) {
    std::vector<fs::path> out;
    for (const auto& profile : paths.shell_profiles) {
        if (profile.filename() == ".bash_profile") {
            // Bash login shells read the first of these three that exists and no other: a new
            // ~/.bash_profile would hide the user's ~/.profile.
            for (const char* name : {".bash_profile", ".bash_login", ".profile"}) {
                const fs::path candidate = profile.parent_path() / name;
                if (path_exists(candidate)) {
                    // The same file can enter the list twice if it is also named in
                    // shell_profiles; write_shell_path_block then finds its text unchanged the
                    // second time and skips it.
                    out.push_back(candidate);
                    break;
                }
            }
            continue;
        }
        if (path_exists(profile)) {
            out.push_back(profile);
        }
    }
    return out;
}

// Wider than path_block_profiles on purpose: the block may have gone into ~/.profile before a
// ~/.bash_profile appeared, and choosing again today would miss it. Existence is not checked, so
// the list can hold absent files.
std::vector<fs::path> profiles_to_clean(const IntegrationPaths& paths) {
    std::vector<fs::path> out;
    for (const auto& profile : paths.shell_profiles) {
        out.push_back(profile);
        if (profile.filename() == ".bash_profile") {
            out.push_back(profile.parent_path() / ".bash_login");
            out.push_back(profile.parent_path() / ".profile");
        }
    }
    return out;
}

Result<void> write_shell_path_block(const ServiceIntegrationState& state) {
    // Checked before the first profile is touched, so an unusable directory changes none of them.
    QF_TRY_ASSIGN(auto dir, install_directory(state.paths));
    const std::string block = path_block(dir);
    for (const auto& profile : path_block_profiles(state.paths)) {
        QF_TRY_ASSIGN(auto text, read_shell_profile(profile));
        // The old block is taken out wherever it stood and the new one goes to the end, so a
        // changed directory replaces the earlier line.
        std::string next = remove_shell_profile_block(text.value_or(""));
        if (!next.empty() && next.back() != '\n') {
            next += '\n';
        }
        next += block;
        next += '\n';
        // A profile that already ends with this block is not rewritten, which makes repeated runs
        // harmless to its timestamp.
        if (text && next == *text) {
            continue;
        }
        // The first failure stops the loop; profiles handled before it keep their new block, and a
        // later run skips those.
        QF_TRY(write_file_atomically(profile, next));
    }
    return {};
}

Result<void> install_connector(ServiceIntegrationState& state, const StoredIntegration& record,
                               const std::string& token) {
    // Has to come before the installer runs, since afterwards the configuration might no longer be
    // the user's own.
    QF_TRY(preserve_connector_configuration(state.paths));
    QF_TRY_ASSIGN(auto dir, install_directory(state.paths));
    QF_TRY(make_private_directory(dir));

    const std::string origin = connector_download_origin(state.env);
    QF_TRY_ASSIGN(auto script_bytes, download_installer(state, origin));
    QF_TRY_ASSIGN(auto script, write_installer_script(state, script_bytes));
    ConnectorCommand command;
    command.program = "/bin/sh";
    command.arguments = {script.string(),
                         "--install-dir",
                         dir.string(),
                         "--download-base-url",
                         origin + "/tethermill",
                         "--endpoint",
                         record.endpoint,
                         "--tag",
                         "user_id=" + record.user_id,
                         "--tag",
                         "user_name=" + record.user_name};
    // The token never appears in an argument, where any local user could read it.
    command.extra_env = {{"X_TOKEN", token}};
    auto run = run_connector_process(state, command, std::nullopt, k_installer_deadline);
    std::error_code ec;
    // Removed before the outcome is looked at, so a failed run does not leave the script behind.
    // An error from the removal itself is ignored.
    fs::remove(script, ec);
    if (!run) {
        return common::unexpected(std::move(run.error()));
    }
    if (run->failed) {
        return common::unexpected("Connector installation failed: " +
                                  redact_connector_output(connector_output_text(*run), token));
    }
    // A successful exit is not enough: the executable must be found at the expected place, or the
    // remaining steps would set up a PATH entry for nothing.
    if (!connector_present(state)) {
        return common::unexpected(std::string(k_installer_no_executable));
    }
    return finish_installation(state);
}

Result<IntegrationStatus> install_enhanced_connector(ServiceIntegrationState& state) {
    QF_TRY_ASSIGN(auto record, copy_record(state));
    if (!has_connection(record)) {
        return common::unexpected(std::string(k_save_configuration_first));
    }
    QF_TRY_ASSIGN(auto token, required_token(state));
    if (!connector_present(state)) {
        QF_TRY(install_connector(state, record, token));
    } else {
        QF_TRY(finish_installation(state));
    }
    // An executable that cannot report its version ends the call here, leaving the stored record
    // as it was.
    QF_TRY_ASSIGN(auto version, read_connector_version(state));
    const std::uint64_t now = unix_time_seconds(*state.clock);
    // Reaching the record and writing it can each fail, which gives one result inside another;
    // flatten makes them a single one for QF_TRY.
    QF_TRY(flatten(with_record(state, [&](StoredIntegration& stored) -> Result<void> {
        store_connector_version(stored, version);
        stored.enhanced_last_checked_at = now;
        stored.last_enhanced_error.reset();
        return write_stored_integration(state, stored);
    })));
    return refresh_integration_status(state);
}

} // namespace quenfold::integration
