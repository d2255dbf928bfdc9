/*
 * Checks and saves the connection settings, and reads a configuration file picked by the user.
 * Saving validates everything before the first write, then goes through the state file, the token
 * file, the record in memory and the installed connector plugins, in that order. A failed token
 * write puts the state file back, while a failure in the connector step leaves the connection
 * saved. The connector step works on a copy of the record, so the state lock is not held while
 * connector children run.
 */
#include <quenfold/integration/connection.hpp>

#include <quenfold/integration/connector.hpp>
#include <quenfold/integration/enhanced.hpp>

#include <quenfold/common/ascii.hpp>
#include <quenfold/common/fs.hpp>
#include <quenfold/common/os_error.hpp>
#include <quenfold/common/url.hpp>
#include <quenfold/common/utf8.hpp>
#include <quenfold/common/web_url.hpp>

#include "text.hpp"

#include <cerrno>

#include <optional>
#include <system_error>
#include <utility>

namespace quenfold::integration {

namespace {

// Counts bytes after trimming, not characters: 1024 ASCII letters fit, but only 512 letters of two
// bytes each.
constexpr std::size_t k_max_tag_bytes = 1024;

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// The lower-cased scheme of a text that starts with one ("x:..." with a letter first).
std::optional<std::string> leading_scheme(std::string_view text) {
    if (text.empty() ||
        !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) {
        return std::nullopt;
    }
    std::size_t end = 0;
    while (end < text.size() && is_scheme_char(text[end])) {
        ++end;
    }
    // The run of scheme characters must end at a colon, so "localhost:4318" yields "localhost"
    // while "localhost" alone yields none.
    if (end >= text.size() || text[end] != ':') {
        return std::nullopt;
    }
    return common::ascii_lower(text.substr(0, end));
}

// Whether a browser would parse a URL of a scheme other than http and https. ftp, ws and wss
// follow the host rules of http; every other scheme takes almost any text after its colon.
bool parses_with_other_scheme(std::string_view trimmed, const std::string& scheme) {
    if (scheme == "ftp" || scheme == "ws" || scheme == "wss") {
        // Only the scheme is swapped and the text from the colon on is kept, so the http parser
        // applies its host rules to it. Lower-casing kept the scheme's length, which makes its
        // size the right offset.
        const std::string as_http = "http" + std::string(trimmed.substr(scheme.size()));
        return common::parse_web_url(as_http).has_value();
    }
    return true;
}

// Finds U+0000 to U+001F and U+007F to U+009F. The text is decoded first because the bytes 0x80 to
// 0x9F also occur inside ordinary UTF-8 letters, and a test on single bytes would refuse those.
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto decoded = common::decode_utf8(text, i);
        const char32_t c = decoded.code;
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
            return true;
        }
        i += decoded.length;
    }
    return false;
}

// "x.json" in any letter case; not ".json", "..", or a name without a dot.
bool has_json_name(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    const auto dot = name.rfind('.');
    // Only the last dot counts, so "a.tar.json" passes. A dot at position 0 marks a hidden file
    // without an extension.
    if (dot == std::string::npos || dot == 0) {
        return false;
    }
    return common::ascii_iequals(std::string_view(name).substr(dot + 1), "json");
}

} // namespace

// Returns the parser's normalised form of the URL without trailing slashes, so a path of "/v1/" is
// stored as "/v1". The result can differ from the typed text in more than white space.
Result<std::string> normalize_endpoint(std::string_view endpoint) {
    const std::string_view trimmed = common::trim_white_space(endpoint);
    auto parsed = common::parse_web_url(trimmed);
    if (!parsed) {
        // Separates two refusals: a well-formed URL of another scheme is reported as no usable
        // base, anything else as no URL at all.
        auto scheme = leading_scheme(trimmed);
        if (scheme && *scheme != "http" && *scheme != "https" &&
            parses_with_other_scheme(trimmed, *scheme)) {
            return common::unexpected(std::string(k_endpoint_not_base));
        }
        return common::unexpected(std::string(k_endpoint_not_url));
    }
    // With query and fragment ruled out here, the slashes stripped below can only come from the
    // end of the path or host part.
    if (parsed->host.empty() || !parsed->username.empty() || !parsed->password.empty() ||
        parsed->query || parsed->fragment) {
        return common::unexpected(std::string(k_endpoint_not_base));
    }
    std::string out = parsed->href;
    while (!out.empty() && out.back() == '/') {
        out.pop_back();
    }
    // libcurl, which sends the exports, refuses some host characters that browsers allow
    // ("a=b", "a!b"): such an endpoint could be saved but never reached.
    if (!common::parse_url(out)) {
        return common::unexpected(std::string(k_endpoint_not_url));
    }
    return out;
}

// Accepts an empty value, so a caller that needs one must test for it. The label opens the error
// text, as in "user_id is invalid."
Result<std::string> validate_tag_value(std::string_view value, std::string_view label) {
    const std::string_view trimmed = common::trim_white_space(value);
    if (trimmed.size() > k_max_tag_bytes || has_control_character(trimmed)) {
        return common::unexpected(std::string(label) + " is invalid.");
    }
    return std::string(trimmed);
}

// Stops at the first failure; plugins configured before it keep their new settings.
Result<void> reconfigure_installed_connector(ServiceIntegrationState& state,
                                             const StoredIntegration& record,
                                             const std::string& token) {
    for (const auto& plugin : enhanced_connector_plugins(record)) {
        QF_TRY_ASSIGN(auto listed, list_connector_plugins(state, plugin));
        // A plugin that is not listed is skipped, whereas a listing that fails ends the whole step
        // through the macro above.
        if (!listed) {
            continue;
        }
        QF_TRY(configure_connector(state, plugin, record, token));
    }
    return {};
}

Result<IntegrationStatus> save_connection_configuration(ServiceIntegrationState& state,
                                                        const ConnectionSettings& settings) {
    // A blank token means "keep the stored one", which is why an empty value is refused below only
    // when no token is on file.
    const std::string token(common::trim_white_space(settings.x_token));
    QF_TRY_ASSIGN(auto endpoint, normalize_endpoint(settings.endpoint));
    QF_TRY_ASSIGN(auto user_id, validate_tag_value(settings.user_id, "user_id"));
    QF_TRY_ASSIGN(auto user_name, validate_tag_value(settings.user_name, "user_name"));
    if (user_id.empty() || user_name.empty()) {
        return common::unexpected(std::string(k_tags_required));
    }
    if (token.empty()) {
        QF_TRY_ASSIGN(auto stored, read_stored_token(state));
        if (!stored) {
            return common::unexpected(std::string(k_token_required));
        }
    }

    // Kept for the rollback: both this copy and the existence test must come before the first
    // write.
    QF_TRY_ASSIGN(auto previous, copy_record(state));
    std::error_code ec;
    const bool state_file_existed = std::filesystem::exists(state.paths.state_path, ec);

    // Used twice, on the copy that goes to disk and later on the live record, so both receive the
    // same members. The cleared errors belong to the connection being replaced.
    const auto apply = [&](StoredIntegration& record) {
        record.endpoint = endpoint;
        record.user_id = user_id;
        record.user_name = user_name;
        record.last_basic_error.reset();
        record.last_enhanced_error.reset();
        record.enhanced_update_error.reset();
    };
    StoredIntegration next = previous;
    apply(next);
    QF_TRY(write_stored_integration(state, next));
    if (!token.empty()) {
        if (auto written = write_stored_token(state, token); !written) {
            // Rolls the state file back so that it does not name a connection whose token was
            // never stored. The error of the token write is returned, and a failure of the
            // rollback itself is dropped.
            if (!state_file_existed) {
                std::filesystem::remove(state.paths.state_path, ec);
            } else {
                (void)write_stored_integration(state, previous);
            }
            return common::unexpected(std::move(written.error()));
        }
    }
    // Only the saved members: a basic cycle that ran meanwhile keeps its times.
    StoredIntegration current;
    QF_TRY(with_record(state, [&](StoredIntegration& record) {
        apply(record);
        current = record;
    }));

    if (connector_present(state)) {
        // Read from the file because the submitted token may be blank; this covers both the new
        // and the kept token.
        QF_TRY_ASSIGN(auto stored, required_token(state));
        QF_TRY(reconfigure_installed_connector(state, current, stored));
    }
    return refresh_integration_status(state);
}

// Checks the name, the size and the encoding, but does not parse the JSON.
Result<std::string> read_configuration_file(const std::filesystem::path& path) {
    if (!has_json_name(path)) {
        return common::unexpected(std::string(k_select_json_file));
    }
    // No link is followed, and a FIFO or device cannot hold the open.
    auto read = common::read_file_bounded(path, k_max_configuration_bytes, common::Links::Refuse);
    if (!read) {
        const common::IoError& error = read.error();
        if (error.kind == common::IoError::Kind::TooLarge) {
            return common::unexpected(std::string(k_configuration_too_large));
        }
        // A directory, FIFO, socket or device.
        if (error.error_number == EISDIR || error.error_number == EINVAL) {
            return common::unexpected(std::string(k_select_json_file));
        }
        return common::unexpected(common::os_error_text(error.error_number));
    }
    std::string bytes = std::move(*read);
    if (!common::is_valid_utf8(bytes)) {
        return common::unexpected(std::string(k_configuration_not_utf8));
    }
    return bytes;
}

} // namespace quenfold::integration
