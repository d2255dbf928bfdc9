/*
 * Runs the connector executable as a child process and turns its text output into results. A
 * command passes the check for an installed connector, then takes the connector process lock,
 * under which the search path is built, the child runs and the token is masked in its output. A
 * failing exit is not an error by itself: the output comes back flagged as failed, except for a
 * few known messages that become advice for the user. The remaining functions read versions from
 * that output, choose plugins from the record and redact text for display.
 */
#include <quenfold/integration/connector.hpp>

#include <quenfold/common/ascii.hpp>
#include <quenfold/common/json.hpp>
#include <quenfold/common/os_error.hpp>
#include <quenfold/common/process.hpp>
#include <quenfold/common/utf8.hpp>
#include <quenfold/engine/ids.hpp>

#include "files.hpp"
#include "text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <sys/stat.h>
#include <unistd.h>

namespace quenfold::integration {

namespace {

// Best effort, as it also runs in a destructor: errors are dropped. Removal does not follow links,
// so the "codex" link goes and the executable behind it stays.
void remove_tree(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Every piece between separators, empty ones included; a text without one is one piece.
std::vector<std::string_view> split_at(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        // The pieces are views into the caller's text, which must outlive them. "a::b" gives "a",
        // "" and "b".
        out.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
        if (at == std::string_view::npos) {
            return out;
        }
        start = at + 1;
    }
}

// Components without empty and "." pieces, so "/usr/bin/" and "/usr//bin" are one path.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> out;
    for (const auto piece : split_at(path, '/')) {
        if (!piece.empty() && piece != ".") {
            out.push_back(piece);
        }
    }
    return out;
}

// Makes a private directory whose only entry is a link named "codex" to the executable, so a
// search for that name finds an executable called something else. The target should be absolute,
// since a relative one would be resolved from the new directory.
Result<std::filesystem::path> make_alias_directory(const ServiceIntegrationState& state,
                                                   const std::filesystem::path& codex) {
    const std::uint64_t nanos = unix_time_nanoseconds(*state.clock);
    const std::filesystem::path temp = state.env.get_non_empty("TMPDIR").value_or("/tmp");
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::filesystem::path dir =
            temp / ("quenfold-codex-" + std::to_string(::getpid()) + "-" + std::to_string(nanos) +
                    "-" + std::to_string(attempt));
        // mkdir fails on a name that exists, so a directory made by someone else is not adopted;
        // the next attempt number gives a new name. Mode 0700 keeps other users out.
        if (::mkdir(dir.c_str(), 0700) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return common::unexpected("Could not prepare the Codex command directory: " +
                                      common::os_error_text(errno));
        }
        if (::symlink(codex.c_str(), (dir / "codex").c_str()) != 0) {
            // Saved first because the clean-up can overwrite errno.
            const int err = errno;
            remove_tree(dir);
            return common::unexpected("Could not prepare the Codex command: " +
                                      common::os_error_text(err));
        }
        return dir;
    }
    return common::unexpected(
        std::string("Could not allocate a temporary Codex command directory."));
}

} // namespace

ConnectorProcessEnvironment::ConnectorProcessEnvironment(std::string path,
                                                         std::optional<std::filesystem::path> codex,
                                                         std::optional<std::filesystem::path> alias)
    : path_value(std::move(path)), codex_executable(std::move(codex)),
      alias_directory(std::move(alias)) {}

// A moved-from optional still holds a value, so the source is emptied explicitly. Otherwise its
// destructor would remove the directory the new object still needs.
ConnectorProcessEnvironment::ConnectorProcessEnvironment(
    ConnectorProcessEnvironment&& other) noexcept
    : path_value(std::move(other.path_value)), codex_executable(std::move(other.codex_executable)),
      alias_directory(std::exchange(other.alias_directory, std::nullopt)) {}

// Removes the alias directory, so the object has to live until the child that uses the path has
// ended.
ConnectorProcessEnvironment::~ConnectorProcessEnvironment() {
    if (alias_directory) {
        remove_tree(*alias_directory);
    }
}

// Builds the PATH for one connector run. Earlier entries win a lookup, so the order is the alias
// directory, the directories of Codex and the connector, the inherited path, the user's own
// directories and last the standard system ones. Without a Codex executable the path is still
// built, just without its entries.
Result<ConnectorProcessEnvironment> prepare_connector_path(const ServiceIntegrationState& state) {
    std::optional<std::filesystem::path> codex;
    if (state.codex.probe) {
        codex = state.codex.probe();
    }
    if (codex && codex->empty()) {
        codex.reset();
    }
    // Made absolute because the link target needs it and because relative entries are dropped from
    // the path below.
    if (codex && codex->is_relative()) {
        std::error_code ec;
        const auto cwd = std::filesystem::current_path(ec);
        if (!ec) {
            codex = cwd / *codex;
        }
    }

    std::optional<std::string> base = state.env.get("PATH");
    // The locator's path replaces the inherited PATH as the base; when it gives none, the
    // inherited one stays.
    if (codex && state.codex.child_path) {
        if (auto child = state.codex.child_path(*codex)) {
            base = std::move(child);
        }
    }
    const std::filesystem::path& connector = state.paths.connector_executable;
    // A connector path without a parent gives ".", which the filter for relative entries drops
    // again.
    const std::string connector_dir =
        connector.has_parent_path() ? connector.parent_path().string() : std::string(".");

    std::optional<std::filesystem::path> alias;
    // "/opt/x/codex" is found through its own directory, while "/opt/x/codex-1" needs the alias.
    if (codex && codex->filename() != "codex") {
        QF_TRY_ASSIGN(alias, make_alias_directory(state, *codex));
    }
    // Owns the alias directory from here on, so every failure below removes it.
    ConnectorProcessEnvironment out(std::string(), codex, alias);

    std::vector<std::string> entries;
    if (alias) {
        entries.push_back(alias->string());
    }
    if (codex && codex->has_parent_path()) {
        entries.push_back(codex->parent_path().string());
    }
    entries.push_back(connector_dir);
    if (base) {
        for (const auto piece : split_at(*base, ':')) {
            entries.emplace_back(piece);
        }
    }
    if (auto home = state.env.get("HOME")) {
        entries.push_back((std::filesystem::path(*home) / ".local/bin").string());
        entries.push_back((std::filesystem::path(*home) / "bin").string());
    }
    // Appended even when PATH is unset or short, so the connector and its children can still find
    // the system tools.
    for (const char* fixed : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        entries.emplace_back(fixed);
    }

    std::vector<std::string> kept;
    // Holds views into the strings of entries, so that vector must not change while this one is in
    // use.
    std::vector<std::vector<std::string_view>> kept_components;
    for (const auto& entry : entries) {
        // Relative entries would run whatever the working directory holds.
        if (entry.empty() || entry.front() != '/') {
            continue;
        }
        auto components = path_components(entry);
        bool seen = false;
        for (const auto& other : kept_components) {
            seen = seen || other == components;
        }
        // The first spelling of a directory is kept and later ones are dropped, which preserves
        // the lookup order. ".." is not resolved, so "/usr/lib/../bin" and "/usr/bin" count as
        // different.
        if (!seen) {
            kept.push_back(entry);
            kept_components.push_back(std::move(components));
        }
    }
    std::string joined;
    for (const auto& entry : kept) {
        // Pieces of the base path were split at colons and cannot hold one, so this concerns the
        // alias, Codex, connector and home directories. Joined as it is, such an entry would be
        // read as two directories.
        if (entry.find(':') != std::string::npos) {
            return common::unexpected(std::string("Could not prepare the Connector PATH: path "
                                                  "segment contains separator `:`"));
        }
        if (!joined.empty()) {
            joined += ':';
        }
        joined += entry;
    }
    out.path_value = std::move(joined);
    return out;
}

// Runs one child to its end while holding the connector process lock, so a second caller waits for
// the whole run, not just for the start. Whether the connector is installed is left to the caller.
Result<ConnectorRunOutput> run_connector_process(ServiceIntegrationState& state,
                                                 const ConnectorCommand& command,
                                                 std::optional<std::string> input,
                                                 std::chrono::seconds deadline) {
    std::optional<Result<ConnectorRunOutput>> outcome =
        state.connector_process_lock.with([&](std::monostate&) -> Result<ConnectorRunOutput> {
            // Lives until the lambda returns, which keeps the alias directory in place for the
            // whole run and removes it on every way out.
            QF_TRY_ASSIGN(auto environment, prepare_connector_path(state));
            common::ProcessSpec spec;
            spec.argv.push_back(command.program.string());
            spec.argv.insert(spec.argv.end(), command.arguments.begin(), command.arguments.end());
            common::Environment env = state.env;
            env.set("PATH", environment.path_value);
            // Applied after PATH, so an extra variable of that name would replace the path built
            // above.
            for (const auto& [name, value] : command.extra_env) {
                env.set(name, value);
            }
            spec.env = std::move(env);
            spec.stdin_data = std::move(input);
            // The shorter limit wins: 20 seconds stay 20 under the default cap of one hour, but
            // become 100 ms when a test sets the cap to that.
            spec.deadline = std::min<std::chrono::milliseconds>(deadline, state.max_run_deadline);
            spec.max_stdout_bytes = k_connector_stream_cap;
            spec.max_stderr_bytes = k_connector_stream_cap;
            spec.output_limit = common::OutputLimit::KeepTail;
            spec.drain_after_exit = state.output_drain;

            auto ran = common::run_process(spec);
            if (!ran) {
                const auto& error = ran.error();
                if (error.kind == common::ProcessError::Kind::Spawn) {
                    return common::unexpected("Could not start the Connector process: " +
                                              common::os_error_text(error.error_number));
                }
                return common::unexpected(error.message);
            }
            // Whatever the child printed before the deadline is discarded.
            if (ran->timed_out) {
                return common::unexpected(std::string(k_connector_timed_out));
            }
            // Masked here, before any reader looks at it: every value taken from the output
            // (a version, a status) may be stored or shown.
            const std::string token = token_for_masking(state);
            ConnectorRunOutput output{text::mask_token(common::lossy_utf8(ran->stdout_data), token),
                                      text::mask_token(common::lossy_utf8(ran->stderr_data), token),
                                      !ran->status.success()};
            if (!output.failed) {
                return output;
            }
            std::string probe = connector_output_text(output);
            // NUL bytes between the letters, as in UTF-16 text, would defeat the searches below.
            // Only this lower-cased probe is altered; the returned output keeps its text.
            std::erase(probe, '\0');
            probe = text::to_lower(probe);
            if (probe.find("unknown command \"config\"") != std::string::npos) {
                return common::unexpected(
                    std::string("The connector version is too old. Update the connector, then "
                                "try enabling the Agent again."));
            }
            // Both phrases are required, because a message that merely names the codex command may
            // report some other failure.
            if ((probe.find("exec: \"codex\"") != std::string::npos ||
                 probe.find("exec: \"codex.exe\"") != std::string::npos) &&
                probe.find("executable file not found") != std::string::npos) {
                return common::unexpected(std::string(
                    "Could not find a runnable Codex executable. Check the Codex installation, "
                    "then retry enabling enhanced collection. See diagnostics for the detected "
                    "path."));
            }
            // Other failures are handed back as output with the failed flag set, so the caller can
            // interpret the text, for example as a missing plugin.
            return output;
        });
    // An empty outcome means that the lambda did not run because an earlier holder of the lock
    // failed.
    if (!outcome) {
        return common::unexpected(std::string(k_connector_lock_poisoned));
    }
    return std::move(*outcome);
}

bool connector_present(const ServiceIntegrationState& state) {
    return names_regular_file(state.paths.connector_executable);
}

// Checks for the executable before taking the lock, so a missing connector is reported at once
// even while another run is going on.
Result<ConnectorRunOutput> run_connector_command(ServiceIntegrationState& state,
                                                 const std::vector<std::string>& arguments,
                                                 std::optional<std::string> input,
                                                 std::chrono::seconds deadline) {
    if (!connector_present(state)) {
        return common::unexpected(std::string(k_connector_not_installed));
    }
    return run_connector_process(state,
                                 ConnectorCommand{state.paths.connector_executable, arguments, {}},
                                 std::move(input), deadline);
}

// Joins both trimmed streams with stdout first, putting a line break between them only when both
// have text. The order matters to find_output_value, which takes the first match and so prefers
// stdout.
std::string connector_output_text(const ConnectorRunOutput& output) {
    const auto out = text::trim(output.stdout_text);
    const auto err = text::trim(output.stderr_text);
    std::string joined(out);
    if (!err.empty()) {
        if (!joined.empty()) {
            joined += '\n';
        }
        joined += err;
    }
    return joined;
}

// Matches either phrase anywhere and in any letter case, so a message such as "file not found"
// counts as well.
bool reports_plugin_missing(std::string_view output) {
    const std::string lower = text::to_lower(output);
    return lower.find("not installed") != std::string::npos ||
           lower.find("not found") != std::string::npos;
}

// The line is split at its first colon, so the value may contain more of them. The key must match
// as a whole: "version" does not match "Connector version: 1.2". A matching line without a value
// gives an empty string, not none, and ends the search.
std::optional<std::string> find_output_value(std::string_view text, std::string_view key) {
    for (const auto line : text::split_lines(text)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        if (common::ascii_iequals(text::trim(line.substr(0, colon)), key)) {
            return std::string(text::trim(line.substr(colon + 1)));
        }
    }
    return std::nullopt;
}

// Only the installed version is mandatory. A missing or unavailable latest release still gives a
// report, with the availability worked out from what is left.
Result<ConnectorVersionReport> parse_connector_version(std::string_view output) {
    const auto version = find_output_value(output, "version");
    if (!version || version->empty()) {
        return common::unexpected(
            std::string("The Connector version output did not contain an installed version."));
    }
    std::optional<std::string> latest;
    if (auto value = find_output_value(output, "latest release"); value && !value->empty()) {
        if (text::to_lower(*value).rfind("unavailable", 0) != 0) {
            // Keeps the version and drops any remark after it: "v1.3.0 (new)" becomes "v1.3.0".
            const auto word = text::first_word(*value);
            if (!word.empty()) {
                latest = std::string(word);
            }
        }
    }
    const std::string status = text::to_lower(find_output_value(output, "status").value_or(""));
    std::string availability = "unavailable";
    // The connector's own announcement of an update comes first, then the comparison of the
    // numbers. With 1.2.0 installed and v1.10.0 as the latest, the parts 10 and 2 decide for an
    // update. A known latest version that is not newer counts as up to date, and with neither a
    // latest version nor a telling status the result stays "unavailable".
    if (status.find("update available") != std::string::npos) {
        availability = "update_available";
    } else if (latest && compare_versions(*latest, *version)) {
        availability = "update_available";
    } else if (latest || status.find("up to date") != std::string::npos) {
        availability = "up_to_date";
    }
    ConnectorVersionReport report;
    // Shortened only now, so the comparison above saw the full texts.
    report.version = std::string(common::first_chars(*version, 120));
    if (latest) {
        report.latest_version = std::string(common::first_chars(*latest, 120));
    }
    report.availability = std::move(availability);
    return report;
}

// Takes the leading digits of each dotted piece: "v1.12.0-rc1" gives 1, 12 and 0. A piece that
// starts with no digit is left out instead of counting as zero, so "1.x.3" gives 1 and 3.
std::vector<std::uint64_t> version_number_parts(std::string_view version) {
    std::string_view rest = text::trim(version);
    while (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) {
        rest.remove_prefix(1);
    }
    std::vector<std::uint64_t> parts;
    for (const auto piece : split_at(rest, '.')) {
        std::size_t digits = 0;
        while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') {
            ++digits;
        }
        std::uint64_t value = 0;
        if (digits > 0) {
            const auto [end, ec] = std::from_chars(piece.data(), piece.data() + digits, value);
            // A number too large for 64 bits fails here, and its piece is left out too.
            if (ec == std::errc() && end == piece.data() + digits) {
                parts.push_back(value);
            }
        }
    }
    return parts;
}

// True only when the candidate is strictly newer. Missing parts count as zero, so "1.2" and
// "1.2.0" are equal and neither is newer.
bool compare_versions(std::string_view candidate, std::string_view installed) {
    const auto a = version_number_parts(candidate);
    const auto b = version_number_parts(installed);
    if (!a.empty() && !b.empty()) {
        for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
            const std::uint64_t x = i < a.size() ? a[i] : 0;
            const std::uint64_t y = i < b.size() ? b[i] : 0;
            if (x != y) {
                return x > y;
            }
        }
        return false;
    }
    // Without numbers on one side the lower-cased texts are compared, so "nightly-b" is newer than
    // "nightly-a".
    return text::to_lower(candidate) > text::to_lower(installed);
}

// Changes only the given record; saving it, and locking when it is the live one, is up to the
// caller. A report without a latest version clears the stored one.
void store_connector_version(StoredIntegration& record, const ConnectorVersionReport& report) {
    record.enhanced_version = report.version;
    record.enhanced_latest_version = report.latest_version;
    record.enhanced_version_availability = report.availability;
}

Result<ConnectorVersionReport> read_connector_version(ServiceIntegrationState& state) {
    QF_TRY_ASSIGN(auto ran, run_connector_command(state, {"version"}, std::nullopt,
                                                  std::chrono::seconds(20)));
    const std::string output = connector_output_text(ran);
    if (ran.failed) {
        // The run has already masked the token, but redaction also replaces whole lines that name
        // the token header and limits the length.
        return common::unexpected(redact_connector_output(output, token_for_masking(state)));
    }
    return parse_connector_version(output);
}

// Keeps the order of the normalised ids and drops those without a connector plugin, so the result
// can be empty.
std::vector<std::string> connector_plugin_names(const std::vector<std::string>& provider_ids) {
    std::vector<std::string> out;
    for (const auto& id : engine::normalize_provider_ids(provider_ids)) {
        if (id == engine::k_codex_provider_id) {
            out.emplace_back("codex");
        } else if (id == engine::k_claude_code_provider_id) {
            out.emplace_back("claude");
        } else if (id == engine::k_workbuddy_provider_id) {
            out.emplace_back("workbuddy");
        }
    }
    return out;
}

std::vector<std::string> enhanced_connector_plugins(const StoredIntegration& record) {
    // An empty list is a real choice once the selection has been initialised, and then no plugin
    // is used. Before that, an empty list falls back to codex.
    if (!record.enhanced_provider_ids.empty() || record.enhanced_provider_selection_initialized) {
        return connector_plugin_names(record.enhanced_provider_ids);
    }
    return {"codex"};
}

// Masks the token value first, then replaces every line that mentions the token header, which also
// covers a value that differs from the stored token.
std::string redact_connector_output(std::string_view output, std::string_view token) {
    const std::string masked = text::mask_token(output, token);
    std::string joined;
    bool first = true;
    for (const auto line : text::split_lines(masked)) {
        if (!first) {
            joined += '\n';
        }
        first = false;
        std::string probe = text::to_lower(line);
        // Lets "X_TOKEN=abc" match like "x-token: abc". The probe serves only the test; lines that
        // do not match are added unchanged.
        std::replace(probe.begin(), probe.end(), '_', '-');
        if (probe.find("x-token") != std::string::npos) {
            joined += "X-Token: ";
            joined += text::k_token_mask;
        } else {
            joined += line;
        }
    }
    const auto trimmed = text::trim(joined);
    if (trimmed.empty()) {
        return "No diagnostic output.";
    }
    // Cut after the masking, since a token cut in half would no longer match and part of it would
    // stay visible.
    return std::string(common::first_chars(trimmed, k_connector_text_limit));
}

} // namespace quenfold::integration
