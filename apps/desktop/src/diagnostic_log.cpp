/*
 * Turns a level, a category, a message and JSON fields into one line of text and appends it to a
 * log file of limited size. `format_log_line` masks and cleans the parts; the logger then prepares
 * the directory, rotates old files and opens the log, in that order and under one mutex, anew for
 * each entry. The text helpers expect valid UTF-8, so the public functions pass their input
 * through `lossy_utf8` first. An I/O failure goes to the error sink and ends that entry only,
 * while an exception silences the logger for good.
 */
#include "diagnostic_log.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <quenfold/common/ascii.hpp>
#include <quenfold/common/atomic_file.hpp>
#include <quenfold/common/os_error.hpp>
#include <quenfold/common/utf8.hpp>
#include <quenfold/common/xdg.hpp>

namespace quenfold::desktop {
namespace {

constexpr std::size_t k_max_text_chars = 4000;
constexpr std::size_t k_max_token_chars = 64;
constexpr std::string_view k_failure_prefix = "Quenfold diagnostic logging failed: ";

// Bot webhook hosts whose URLs carry the secret in their path.
constexpr std::string_view k_feishu_webhook = "https://open.feishu.cn/open-apis/bot/v2/hook/";
constexpr std::string_view k_lark_webhook = "https://open.larksuite.com/open-apis/bot/v2/hook/";

struct MarkerPass {
    std::string_view marker;
    std::string_view replacement;
    // True masks the marker together with its value, as the webhook URLs need; false keeps the
    // marker, so the line still shows what kind of value was removed.
    bool replace_marker;
};

// Passes run in this order, each on the result of the one before. `bearer ` has to precede
// `authorization:`: "Authorization: Bearer abc" first becomes "Authorization: Bearer [REDACTED]",
// then "Authorization: [REDACTED] [REDACTED]". The other way round, the authorization pass would
// consume only the word "Bearer" and leave "abc" with no marker in front of it.
constexpr std::array<MarkerPass, 11> k_marker_passes{{
    {k_feishu_webhook, "[REDACTED_WEBHOOK]", true},
    {k_lark_webhook, "[REDACTED_WEBHOOK]", true},
    {"bearer ", "[REDACTED]", false},
    {"token=", "[REDACTED]", false},
    {"token:", "[REDACTED]", false},
    {"secret=", "[REDACTED]", false},
    {"secret:", "[REDACTED]", false},
    {"x-token=", "[REDACTED]", false},
    {"x-token:", "[REDACTED]", false},
    {"authorization=", "[REDACTED]", false},
    {"authorization:", "[REDACTED]", false},
}};

// Characters that close a masked value, so the text after it survives: "token=abc&x=1" becomes
// "token=[REDACTED]&x=1".
bool ends_value(char32_t c) {
    return common::is_white_space(c) || c == U'"' || c == U'&' || c == U'\'' || c == U',' ||
           c == U';';
}

// `text` is valid UTF-8 here, so byte offsets always fall on character boundaries.
std::string redact_marker_values(std::string text, const MarkerPass& pass) {
    std::size_t search = 0;
    while (true) {
        const std::size_t at = common::ascii_ifind(text, pass.marker, search);
        if (at == std::string::npos) {
            return text;
        }
        std::size_t value_start = at + pass.marker.size();
        // Blanks after the marker are stepped over and kept; otherwise the value of "token: abc"
        // would end at once, before "abc".
        while (value_start < text.size() &&
               (text[value_start] == ' ' || text[value_start] == '\t')) {
            ++value_start;
        }
        std::size_t value_end = value_start;
        while (value_end < text.size()) {
            const auto ch = common::decode_utf8(text, value_end);
            if (ends_value(ch.code)) {
                break;
            }
            value_end += ch.length;
        }
        const std::size_t span_start = pass.replace_marker ? at : value_start;
        text.replace(span_start, value_end - span_start, pass.replacement);
        // Resumes behind the placeholder rather than behind the marker, so inserted text is not
        // searched again by this pass and the loop moves forward even when the value was empty.
        search = span_start + pass.replacement.size();
        if (search >= text.size()) {
            return text;
        }
    }
}

std::string collapse_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto ch = common::decode_utf8(text, i);
        const std::size_t start = i;
        i += ch.length;
        if (common::is_white_space(ch.code)) {
            // A space is only noted here and written when another visible character follows.
            // Leading blanks are dropped because `out` is still empty, trailing ones because
            // nothing follows: "  a \t b " becomes "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out.push_back(' ');
            pending_space = false;
        }
        out.append(text.substr(start, i - start));
    }
    return out;
}

std::string limit_chars(std::string text) {
    std::size_t i = 0;
    std::size_t count = 0;
    while (i < text.size()) {
        // Counts code points, not bytes, and cuts only when text remains after the limit. Exactly
        // 4,000 characters pass unchanged; 4,001 become the first 4,000 plus an ellipsis.
        if (count == k_max_text_chars) {
            text.resize(i);
            text += "\u2026";
            return text;
        }
        i += common::decode_utf8(text, i).length;
        ++count;
    }
    return text;
}

bool is_token_char(char32_t c) {
    if (c == U'-') {
        return true;
    }
    // Numbers are tested by category because the alphabetic property does not cover decimal
    // digits. An underscore fails every test, but the caller's replacement for a rejected
    // character is an underscore as well.
    const auto u = static_cast<UChar32>(c);
    if (u_isUAlphabetic(u)) {
        return true;
    }
    const auto type = u_charType(u);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Uses the root locale so the result does not depend on the user's language; Turkish rules, for
// instance, would turn "i" into a dotted capital.
std::string unicode_upper(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// Matches by substring after dropping "_" and "-" and lowering ASCII letters, so "Access_Token"
// folds to "accesstoken" and matches. The match is deliberately broad: "token_count" counts as a
// credential too.
bool is_credential_key(std::string_view key) {
    std::string folded;
    for (char c : key) {
        if (c != '_' && c != '-') {
            folded.push_back(common::ascii_lower(c));
        }
    }
    static constexpr std::array<std::string_view, 6> k_words{
        "token", "secret", "password", "authorization", "webhook", "credential"};
    return std::any_of(k_words.begin(), k_words.end(), [&](std::string_view word) {
        return folded.find(word) != std::string::npos;
    });
}

std::string value_text(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::string:
        // Taken without JSON quotes, since the log line adds its own.
        return value.get<std::string>();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
        try {
            // `dump` throws on strings that are not valid UTF-8. Catching it here costs one field
            // its text; let through, it would reach `write_entry` and silence the logger.
            return value.dump();
        } catch (const nlohmann::json::exception&) {
            return "[unavailable]";
        }
    default:
        return value.dump();
    }
}

std::string format_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(when).time_since_epoch().count();
    auto seconds = static_cast<std::time_t>(ms / 1000);
    auto millis = ms % 1000;
    // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 ms,
    // seconds is 0 and millis -1; the correction gives -1 and 999, printed as
    // 1969-12-31T23:59:59.999Z.
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    std::array<char, 96> buf{};
    std::snprintf(buf.data(), buf.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(millis));
    return buf.data();
}

// Repeats until all bytes are out, because `write` may accept only part of them. An interrupted
// call is retried, and a result of zero counts as an error, since looping on it might never end.
bool write_all(int fd, std::string_view data, std::string& error) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = common::os_error_text(errno);
            return false;
        }
        if (n == 0) {
            error = "failed to write whole buffer";
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::filesystem::path backup_path(const std::filesystem::path& path, std::uint64_t n) {
    auto p = path;
    // Appends to the file name instead of adding a path component: "quenfold.log" with 1 gives
    // "quenfold.log.1" in the same directory, where `rename` stays within one file system.
    p += "." + std::to_string(n);
    return p;
}

} // namespace

LogLocation resolve_log_location(const common::Environment& env) {
    LogLocation location;
    std::filesystem::path base;
    if (auto state = common::xdg_state_home(env, common::home_dir(env))) {
        base = *state;
    } else {
        // Reached when no state directory can be determined. The temporary directory may be shared
        // with other users, hence the ownership check.
        base = env.get_non_empty("TMPDIR").value_or("/tmp");
        location.owner_check = true;
    }
    location.path = base / "quenfold" / "quenfold.log";
    return location;
}

std::string redact_diagnostic_text(std::string_view input) {
    std::string text = common::lossy_utf8(input);
    // Line breaks become spaces before the passes run, because the marker "bearer " needs a real
    // space and the skip after a marker knows only spaces and tabs. This way "token:\nabc" is
    // masked like "token: abc".
    std::replace(text.begin(), text.end(), '\r', ' ');
    std::replace(text.begin(), text.end(), '\n', ' ');
    for (const auto& pass : k_marker_passes) {
        text = redact_marker_values(std::move(text), pass);
    }
    return limit_chars(collapse_whitespace(text));
}

// Each input character yields exactly one output character, so "a b/c" becomes "a_b_c". The
// fallback is therefore used only for empty input, and is returned as given.
std::string sanitize_log_token(std::string_view input, std::string_view fallback) {
    const std::string text = common::lossy_utf8(input);
    std::string out;
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < k_max_token_chars; ++count) {
        const auto ch = common::decode_utf8(text, i);
        if (is_token_char(ch.code)) {
            out.append(text, i, ch.length);
        } else {
            out.push_back('_');
        }
        i += ch.length;
    }
    return out.empty() ? std::string(fallback) : out;
}

// Escapes only backslashes and double quotes, turning a"b into "a\"b". Line breaks pass through,
// so callers must have removed them already, or one entry would span several lines.
std::string quote_log_value(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string map_page_log_level(std::string_view level) {
    std::string upper;
    for (char c : level) {
        upper.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
    }
    if (upper == "WARN" || upper == "WARNING") {
        return "WARN";
    }
    if (upper == "DEBUG" || upper == "ERROR") {
        return upper;
    }
    return "INFO";
}

std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view level,
                            std::string_view category, std::string_view message,
                            const nlohmann::json& fields) {
    std::map<std::string, std::string> tokens;
    if (fields.is_object()) {
        for (const auto& [key, value] : fields.items()) {
            std::string text =
                is_credential_key(key) ? "[REDACTED]" : redact_diagnostic_text(value_text(value));
            // The map sorts fields by their cleaned name and keeps one value for each. Keys "a b"
            // and "a/b" both become "a_b", and the one visited later wins. The credential test
            // above uses the raw key, before cleaning can alter or shorten it.
            tokens.insert_or_assign(sanitize_log_token(key, "field"), std::move(text));
        }
    }
    std::string line = format_timestamp(when);
    line += " level=" + unicode_upper(sanitize_log_token(level, "INFO"));
    line += " category=" + sanitize_log_token(category, "app");
    line += " message=" + quote_log_value(redact_diagnostic_text(message));
    for (const auto& [key, text] : tokens) {
        line += " " + key + "=" + quote_log_value(text);
    }
    return line;
}

DiagnosticLogger::DiagnosticLogger(LogLocation location)
    : DiagnosticLogger(std::move(location), Options{}) {}

DiagnosticLogger::DiagnosticLogger(LogLocation location, Options options)
    : m_location(std::move(location)), m_options(std::move(options)) {
    // Both functions are filled in when empty so later code can call them unchecked. Calling an
    // empty `std::function` throws, which `write_entry` would turn into lasting silence.
    if (!m_options.wall_clock) {
        m_options.wall_clock = [] {
            return std::chrono::system_clock::now();
        };
    }
    if (!m_options.error_sink) {
        m_options.error_sink = [](std::string_view line) {
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        };
    }
}

// Needs no lock, since location and options do not change after construction. The path is
// converted because file names may hold arbitrary bytes, while JSON text must be UTF-8.
nlohmann::ordered_json DiagnosticLogger::info() const {
    nlohmann::ordered_json out;
    out["path"] = common::lossy_utf8(m_location.path.native());
    out["maximumFileBytes"] = m_options.maximum_file_bytes;
    out["retainedBackups"] = m_options.retained_backups;
    return out;
}

void DiagnosticLogger::write_entry(std::string_view level, std::string_view category,
                                   std::string_view message, const nlohmann::json& fields) {
    std::lock_guard lock(m_write_lock);
    if (m_poisoned) {
        return;
    }
    try {
        write_locked(level, category, message, fields);
    } catch (...) {
        // A writer that failed half-way leaves the logger silent for the rest of the run.
        m_poisoned = true;
    }
}

// Runs while `write_entry` holds the mutex, so an error sink must not log through the same logger:
// the mutex is not recursive.
void DiagnosticLogger::report(std::string_view error) {
    m_options.error_sink(std::string(k_failure_prefix) + std::string(error));
}

void DiagnosticLogger::write_locked(std::string_view level, std::string_view category,
                                    std::string_view message, const nlohmann::json& fields) {
    const auto when = m_options.wall_clock();
    std::string line = format_log_line(when, level, category, message, fields);
    // Added before rotation is decided, so the line feed counts toward the size limit.
    line.push_back('\n');

    if (!prepare_directory() || !rotate_if_needed(line.size())) {
        return;
    }
    // Opened after rotation, because a descriptor obtained earlier would follow the renamed file
    // and write into the backup. `O_NOFOLLOW` refuses a symbolic link in place of the log file,
    // and a new file is accessible to its owner only.
    const int fd = ::open(m_location.path.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        report(common::os_error_text(errno));
        return;
    }
    std::string error;
    const bool ok = write_all(fd, line, error);
    ::close(fd);
    if (!ok) {
        report(error);
    }
}

bool DiagnosticLogger::prepare_directory() {
    const auto dir = m_location.path.parent_path();
    if (auto made = common::ensure_private_dir(dir); !made) {
        report(common::os_error_text(made.error().error_number));
        return false;
    }
    // Checked and tightened through the opened directory itself, so a link swapped in between
    // never lends its target to either step.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP || err == ENOTDIR) {
            if (!m_location.owner_check) {
                // The user's own link (say, into a synced folder): used, its target left as it is.
                return true;
            }
            report("the log directory " + dir.string() + " is not owned by the current user");
            return false;
        }
        report(common::os_error_text(err));
        return false;
    }
    struct stat st {};
    // A failed `fstat` counts as not owned. With the owner check on, that drops the entry;
    // otherwise the directory is used with its permissions untouched.
    const bool owned = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
    if (m_location.owner_check && !owned) {
        ::close(fd);
        report("the log directory " + dir.string() + " is not owned by the current user");
        return false;
    }
    if (owned) {
        ::fchmod(fd, 0700);
    }
    ::close(fd);
    return true;
}

bool DiagnosticLogger::rotate_if_needed(std::uint64_t line_bytes) {
    struct stat st {};
    if (::stat(m_location.path.c_str(), &st) != 0) {
        return true;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t total = size + line_bytes;
    // Unsigned addition wraps on overflow; saturating keeps a huge sum from looking small enough
    // to fit.
    if (total < size) {
        total = UINT64_MAX;
    }
    // An empty file is never rotated, so a line longer than the whole limit is still written. The
    // limit itself is allowed: with 2,097,152 bytes, a 2,097,000-byte file takes a line of 152
    // bytes, while one of 153 rotates first.
    if (size == 0 || total <= m_options.maximum_file_bytes) {
        return true;
    }
    // Works from the oldest backup down so each target is vacated before it is filled. With 4
    // backups, ".4" is deleted, ".3" becomes ".4", and so on until the log itself becomes ".1". A
    // missing source is skipped, so gaps in the series do no harm.
    for (std::uint64_t n = m_options.retained_backups; n >= 1; --n) {
        const auto target = backup_path(m_location.path, n);
        ::unlink(target.c_str());
        const auto source = n > 1 ? backup_path(m_location.path, n - 1) : m_location.path;
        struct stat source_st {};
        if (::stat(source.c_str(), &source_st) != 0) {
            continue;
        }
        if (::rename(source.c_str(), target.c_str()) != 0) {
            report(common::os_error_text(errno));
            return false;
        }
    }
    return true;
}

} // namespace quenfold::desktop
