/*
 * Recovers the last known rate limits from session logs on disk. It gathers .jsonl files from two
 * directory trees, sorts them newest first, reads the tail of a limited number and scans each from
 * its last line backwards, so the first record kept for a limit id is the most recent one. The
 * answer holds one chosen record and a map of all of them by id. SessionRateLimitCache remembers
 * that answer for a while, including the case that nothing was found.
 */
#include <quenfold/codex/codex_home.hpp>
#include <quenfold/codex/session_limits.hpp>

#include "whole_number.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace quenfold::codex {

namespace fs = std::filesystem;

namespace {

// Counts candidates rather than files read: one skipped for a repeated name or a failed read still
// uses up a place.
constexpr std::size_t k_max_files = 64;
// Bounds the time and memory spent on one file; records further from its end are not seen.
constexpr std::size_t k_tail_bytes = 4 * 1024 * 1024;
constexpr auto k_cache_ttl = std::chrono::seconds(300);

// First name if present (whatever its value), else the second; nullptr when neither.
const Json* lookup_either(const Json& object, std::string_view first, std::string_view second) {
    if (!object.is_object()) {
        return nullptr;
    }
    if (auto it = object.find(first); it != object.end()) {
        return &*it;
    }
    if (auto it = object.find(second); it != object.end()) {
        return &*it;
    }
    return nullptr;
}

// Paths compared the way a user thinks of them: "a//b/" is "a/b".
std::vector<std::string> path_components(const fs::path& path) {
    std::vector<std::string> parts;
    bool first = true;
    for (const auto& element : path) {
        std::string text = element.string();
        // A trailing slash yields an empty last element and "a/./b" a "." in the middle, and both
        // are dropped. A leading "." stays, so "./a" and "a" remain different.
        if (text.empty() || (text == "." && !first)) {
            first = false;
            continue;
        }
        first = false;
        parts.push_back(std::move(text));
    }
    return parts;
}

// The comparison is purely textual: symbolic links and ".." are not resolved, so two spellings of
// one directory can count as different.
bool same_path(const fs::path& a, const fs::path& b) {
    return path_components(a) == path_components(b);
}

// Only the rate-limit object is turned into a Json value; the rest of the line stays in
// simdjson's tape.
Json to_json(simdjson::dom::element element) {
    // Calls itself once per nesting level; the depth is bounded because the simdjson parser
    // refuses documents nested beyond its own limit.
    switch (element.type()) {
    case simdjson::dom::element_type::ARRAY: {
        Json out = Json::array();
        simdjson::dom::array array;
        if (element.get(array) == simdjson::SUCCESS) {
            for (simdjson::dom::element child : array) {
                out.push_back(to_json(child));
            }
        }
        return out;
    }
    case simdjson::dom::element_type::OBJECT: {
        Json out = Json::object();
        simdjson::dom::object object;
        if (element.get(object) == simdjson::SUCCESS) {
            for (simdjson::dom::key_value_pair field : object) {
                std::string key(field.key);
                // Duplicate keys: the first one wins, as the pointer lookups see it.
                if (!out.contains(key)) {
                    out[key] = to_json(field.value);
                }
            }
        }
        return out;
    }
    case simdjson::dom::element_type::INT64: {
        std::int64_t value = 0;
        if (element.get(value) != simdjson::SUCCESS) {
            return Json(nullptr);
        }
        return Json(value);
    }
    // simdjson reports whole numbers as INT64 when they fit, so this case covers those above
    // 9223372036854775807.
    case simdjson::dom::element_type::UINT64: {
        std::uint64_t value = 0;
        if (element.get(value) != simdjson::SUCCESS) {
            return Json(nullptr);
        }
        return Json(value);
    }
    case simdjson::dom::element_type::DOUBLE: {
        double value = 0;
        if (element.get(value) != simdjson::SUCCESS) {
            return Json(nullptr);
        }
        return Json(value);
    }
    case simdjson::dom::element_type::STRING: {
        std::string_view value;
        if (element.get(value) != simdjson::SUCCESS) {
            return Json(nullptr);
        }
        return Json(std::string(value));
    }
    case simdjson::dom::element_type::BOOL: {
        bool value = false;
        if (element.get(value) != simdjson::SUCCESS) {
            return Json(nullptr);
        }
        return Json(value);
    }
    case simdjson::dom::element_type::NULL_VALUE:
        return Json(nullptr);
    }
    return Json(nullptr);
}

// The last 4 MiB of the file as lossy UTF-8; none when any step fails.
std::optional<std::string> read_tail(const fs::path& path) {
    // Without blocking, and only a regular file: a FIFO or a device would never end.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    // Closes the descriptor on each return below, including the early ones after a failed call.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A file of exactly 4 MiB seeks to offset 0 and loses nothing, which is why the test for a
    // partial first line further down uses > and not >=.
    if (size >= k_tail_bytes) {
        if (::lseek(fd, static_cast<off_t>(size - k_tail_bytes), SEEK_SET) < 0) {
            return std::nullopt;
        }
    }
    std::string bytes;
    // What fstat saw is all that is read, even if the file grows meanwhile.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, k_tail_bytes));
    bytes.reserve(wanted);
    char buffer[65536];
    while (bytes.size() < wanted) {
        ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, wanted - bytes.size()));
        if (n < 0) {
            // A signal interrupted the read before any data came; the same request is simply made
            // again.
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        // The file became shorter after fstat; what was read so far is still used.
        if (n == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    // The seek may split a multi-byte character, but the damaged bytes then lie before the first
    // newline and leave together with the partial line.
    std::string text = common::lossy_utf8(bytes);
    if (size > k_tail_bytes) {
        // The cut landed inside a line; that partial line is not a record.
        auto newline = text.find('\n');
        // A tail without a newline is the middle of one huge line, so no text remains to scan.
        text = newline == std::string::npos ? std::string() : text.substr(newline + 1);
    }
    return text;
}

// Reduces a rate-limit object to the fields that are passed on, all under camelCase names. A
// string id is required because the records are keyed by it; other fields are simply left out when
// missing or null.
std::optional<Json> build_record(const Json& limits) {
    const Json* id = lookup_either(limits, "limit_id", "limitId");
    if (id == nullptr || !id->is_string()) {
        return std::nullopt;
    }
    Json record = Json::object();
    record["limitId"] = *id;
    copy_field(limits, record, "limit_name", "limitName");
    copy_field(limits, record, "plan_type", "planType");
    copy_field(limits, record, "rate_limit_reached_type", "rateLimitReachedType");
    for (const char* role : {"primary", "secondary"}) {
        if (auto it = limits.find(role); it != limits.end()) {
            // A window that cannot be normalized is omitted, while the rest of the record stays
            // usable.
            if (auto window = normalize_rate_limit_window(*it)) {
                record[role] = std::move(*window);
            }
        }
    }
    if (auto it = limits.find("credits"); it != limits.end() && it->is_object()) {
        // An object is kept even if none of its three fields is present, so the record can hold an
        // empty "credits".
        Json credits = Json::object();
        copy_field(*it, credits, "balance", "balance");
        copy_field(*it, credits, "has_credits", "hasCredits");
        copy_field(*it, credits, "unlimited", "unlimited");
        record["credits"] = std::move(credits);
    }
    return record;
}

// Records of one file by limit id; the last line of the file wins.
void scan_file_text(const std::string& text, simdjson::dom::parser& parser,
                    std::map<std::string, Json>& records) {
    // Lines as str::lines() sees them: split at "\n", one "\r" dropped, no final empty line.
    std::vector<std::string_view> lines;
    // The lines are views into text, which must therefore stay alive and unchanged until the loop
    // over them ends.
    std::string_view rest(text);
    while (!rest.empty()) {
        auto newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view line = *it;
        // This cheap text search spares the parser the lines that cannot match. A hit proves
        // nothing, since the words may stand elsewhere in the line, so the pointer lookups below
        // decide.
        if (line.find("\"rate_limits\"") == std::string_view::npos &&
            line.find("\"rateLimits\"") == std::string_view::npos) {
            continue;
        }
        // The element points into memory owned by the parser, which the next parse reuses; to_json
        // copies what is needed before the loop moves on.
        simdjson::dom::element document;
        if (parser.parse(line.data(), line.size()).get(document) != simdjson::SUCCESS) {
            continue;
        }
        simdjson::dom::element limits_element;
        if (document.at_pointer("/payload/rate_limits").get(limits_element) != simdjson::SUCCESS &&
            document.at_pointer("/payload/rateLimits").get(limits_element) != simdjson::SUCCESS) {
            continue;
        }
        // The camelCase name is tried only when the snake_case one is absent. A "rate_limits" of
        // null is therefore found, fails this test and skips the line.
        if (!limits_element.is_object()) {
            continue;
        }
        Json limits = to_json(limits_element);
        if (limits.empty()) {
            continue;
        }
        auto record = build_record(limits);
        // A line without a usable id does not end the search; an older line may still supply a
        // record.
        if (!record) {
            continue;
        }
        std::string id = (*record)["limitId"].get<std::string>();
        // try_emplace leaves an existing key alone, and the loop runs backwards, so the record
        // nearest the end of the file stays.
        records.try_emplace(std::move(id), std::move(*record));
    }
}

} // namespace

// Stores the value under the second name, whichever name it was found by. Null counts as missing,
// and a null under the first name also hides the second: {"plan_type": null, "planType": "x"}
// copies nothing.
void copy_field(const Json& source, Json& target, std::string_view first, std::string_view second) {
    const Json* value = lookup_either(source, first, second);
    if (value == nullptr || value->is_null()) {
        return;
    }
    target[std::string(second)] = *value;
}

void copy_integer_field(const Json& source, Json& target, std::string_view first,
                        std::string_view second) {
    const Json* value = lookup_either(source, first, second);
    // A numeric string such as "300" is not accepted; the field is then absent from the target.
    if (value == nullptr || !value->is_number()) {
        return;
    }
    target[std::string(second)] = detail::whole_number(*value);
}

std::optional<Json> normalize_rate_limit_window(const Json& value) {
    if (!value.is_object() || value.empty()) {
        return std::nullopt;
    }
    const Json* used = lookup_either(value, "used_percent", "usedPercent");
    // The used percentage is the one required field. Length and reset time are optional, so a
    // window may come back with "usedPercent" alone.
    if (used == nullptr || !used->is_number()) {
        return std::nullopt;
    }
    Json window = Json::object();
    window["usedPercent"] = detail::round_to_i64(used->get<double>());
    copy_integer_field(value, window, "window_minutes", "windowDurationMins");
    copy_integer_field(value, window, "resets_at", "resetsAt");
    return window;
}

// The depth includes the directory itself: 5 reaches files up to four levels below it, and 2
// reaches one level below. Directories that cannot be opened add nothing and raise no error. The
// limit also ends loops through symbolic links, which is_directory follows.
void collect_codex_session_files(const fs::path& directory, int depth, std::vector<fs::path>& out) {
    if (depth <= 0) {
        return;
    }
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) {
        return;
    }
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        // Listing can fail half-way; the paths already collected stay in out.
        if (ec) {
            return;
        }
        fs::path path = directory / it->path().filename();
        std::error_code type_ec;
        // On error this returns false, so an entry that cannot be examined is judged by its
        // extension alone.
        if (fs::is_directory(path, type_ec)) {
            collect_codex_session_files(path, depth - 1, out);
            continue;
        }
        // path::extension() treats ".jsonl" as a name without extension, as wanted.
        if (path.extension() == ".jsonl") {
            out.push_back(std::move(path));
        }
    }
}

// Gives nullopt when no file yields a record. Files that cannot be read are passed over without an
// error, so a damaged log does not hide the others.
std::optional<Json> read_session_rate_limits(const fs::path& codex_home) {
    std::vector<fs::path> paths;
    collect_codex_session_files(codex_home / "sessions", 5, paths);
    collect_codex_session_files(codex_home / "archived_sessions", 2, paths);

    struct Candidate {
        fs::path path;
        // Empty when stat fails; such a file is still a candidate but sorts behind those with a
        // time.
        std::optional<struct timespec> mtime;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(paths.size());
    for (auto& path : paths) {
        struct stat st {};
        Candidate candidate{std::move(path), std::nullopt};
        if (::stat(candidate.path.c_str(), &st) == 0) {
            candidate.mtime = st.st_mtim;
        }
        candidates.push_back(std::move(candidate));
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.mtime.has_value() != b.mtime.has_value()) {
            return a.mtime.has_value(); // unreadable times last
        }
        if (a.mtime &&
            (a.mtime->tv_sec != b.mtime->tv_sec || a.mtime->tv_nsec != b.mtime->tv_nsec)) {
            return std::tie(a.mtime->tv_sec, a.mtime->tv_nsec) >
                   std::tie(b.mtime->tv_sec, b.mtime->tv_nsec);
        }
        // Equal times fall back to descending path order, so the outcome does not depend on the
        // order in which the system listed the directory.
        return path_components(a.path) > path_components(b.path);
    });

    simdjson::dom::parser parser;
    std::set<std::string> seen_names;
    std::map<std::string, Json> records;
    const std::size_t limit = std::min(candidates.size(), k_max_files);
    for (std::size_t i = 0; i < limit; ++i) {
        const fs::path& path = candidates[i].path;
        std::string name = path.has_filename() ? common::lossy_utf8(path.filename().string())
                                               : common::lossy_utf8(path.string());
        // A file name is handled once, for its newest copy. This covers a session that appears
        // under both "sessions" and "archived_sessions".
        if (!seen_names.insert(std::move(name)).second) {
            continue;
        }
        auto text = read_tail(path);
        if (!text) {
            continue;
        }
        std::map<std::string, Json> file_records;
        scan_file_text(*text, parser, file_records);
        for (auto& [id, record] : file_records) {
            // Earlier files are newer, so their records stand. If the first file has id A and the
            // second has A and B, A comes from the first and B from the second.
            records.try_emplace(id, std::move(record));
        }
    }
    if (records.empty()) {
        return std::nullopt;
    }
    Json by_id = Json::object();
    for (const auto& [id, record] : records) {
        // Copies rather than moves, because the chosen record is taken from the same map below.
        by_id[id] = record;
    }
    auto codex = records.find("codex");
    // Without a "codex" record, the smallest id keeps the answer repeatable.
    const Json& chosen = codex != records.end() ? codex->second : records.begin()->second;
    return Json{{"rateLimits", chosen},
                {"rateLimitsByLimitId", std::move(by_id)},
                {"source", "local_sessions"}};
}

// The mutex guards m_entry but is not held during the scan, so other callers need not wait for the
// disk. Two callers that miss at the same moment both scan, and the one that stores last sets the
// entry.
common::Result<Json, CodexClientError>
SessionRateLimitCache::read(const std::optional<fs::path>& codex_home, const common::Clock& clock) {
    if (!codex_home) {
        return tl::unexpected(CodexClientError::no_cached_rate_limits());
    }
    std::optional<Json> result;
    bool hit = false;
    {
        const TimePoint now = clock.monotonic_now();
        std::lock_guard lock(m_mutex);
        if (m_entry && same_path(m_entry->home, *codex_home)) {
            // A clock reading before the stored time counts as no time elapsed.
            auto elapsed =
                now > m_entry->stored_at ? now - m_entry->stored_at : TimePoint::duration::zero();
            // At exactly 300 seconds the entry has expired and the files are scanned again.
            if (elapsed < k_cache_ttl) {
                // The stored result may itself be empty, from a scan that found nothing. That is
                // why a separate flag marks the hit; testing result would rescan on every call.
                result = m_entry->result;
                hit = true;
            }
        }
    }
    if (!hit) {
        result = read_session_rate_limits(*codex_home);
        // Read after the scan, so that a slow scan does not use up part of the entry's lifetime.
        const TimePoint finished = clock.monotonic_now();
        std::lock_guard lock(m_mutex);
        m_entry = Entry{*codex_home, finished, result};
    }
    if (!result) {
        return tl::unexpected(CodexClientError::no_cached_rate_limits());
    }
    return std::move(*result);
}

common::Result<Json, CodexClientError> read_cached_session_rate_limits() {
    // One cache serves the whole process. The home directory is looked up on each call, so a
    // changed one misses the entry and is scanned.
    static SessionRateLimitCache cache;
    return cache.read(codex_home_dir(), common::system_clock());
}

} // namespace quenfold::codex
