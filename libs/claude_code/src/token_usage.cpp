#include "quenfold/claude_code/token_usage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <simdjson.h>

#include <quenfold/common/json.hpp>
#include <quenfold/common/os_error.hpp>

#include "support.hpp"

namespace quenfold::claude_code {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t k_max_depth = 4;
constexpr std::size_t k_max_listed_files = 4000;
constexpr std::size_t k_max_examined_files = 2000;
constexpr std::uint64_t k_max_file_bytes = 16 * 1024 * 1024;
constexpr std::uint64_t k_max_scan_bytes = 128 * 1024 * 1024;
constexpr auto k_session_cache_lifetime = std::chrono::seconds(300);
constexpr std::size_t k_read_chunk = 256 * 1024;
constexpr unsigned k_max_scan_threads = 4;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

engine::Provenance usage_provenance(std::uint64_t collected_at) {
    return {engine::DataSource::local_sessions(), engine::DataScope::Device,
            engine::DataQuality::Derived, collected_at};
}

bool has_jsonl_extension(std::string_view name) {
    auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "jsonl";
}

struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

struct MessageRecord {
    std::array<char, 10> day;
    std::uint64_t tokens;
};

using MessageMap = std::unordered_map<std::string, MessageRecord, TransparentHash, std::equal_to<>>;

// A message seen in several records counts once, with its largest counter and
// the day of the first record reaching it. Applied record by record, and again
// when per-file maps are merged in file order, so both give the same result.
void keep_largest(MessageMap& messages, std::string_view id, const MessageRecord& record) {
    auto it = messages.find(id);
    if (it == messages.end()) {
        messages.emplace(std::string(id), record);
    } else if (it->second.tokens < record.tokens) {
        it->second = record;
    }
}

// Reads session files into a message map; one per thread.
class SessionReader {
  public:
    // With a shared lock, lines past k_large_line are parsed one at a time
    // across threads and their parser memory is released afterwards, so
    // parallel readers never hold more than one huge parse.
    explicit SessionReader(std::mutex* large_line_lock = nullptr)
        : m_large_line_lock(large_line_lock) {}
    void add_file(const SessionFile& file, MessageMap& messages);

  private:
    void add_line(std::string_view line, const SessionFile& file, std::uint64_t line_number,
                  simdjson::dom::parser& parser, MessageMap& messages);
    bool may_have_usage(std::string_view line);

    static constexpr std::size_t k_large_line = 1024 * 1024;

    simdjson::dom::parser m_parser;
    simdjson::ondemand::parser m_finder;
    std::vector<char> m_buffer;
    std::string m_path_text;
    std::mutex* m_large_line_lock;
};

constexpr std::string_view k_counters[] = {
    "input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"};

// What one record says; the views point into its parsed document.
struct LineFields {
    std::uint64_t tokens = 0;
    std::optional<std::string_view> timestamp;
    std::string_view id;
};

// A key given twice in one object takes its later value, as the general
// reader does; simdjson's lookup would stop at the first. One pass per object
// also reads the line's few wanted keys without a walk per key.
bool read_fields(simdjson::dom::element doc, LineFields& fields) {
    simdjson::dom::object top;
    if (doc.get_object().get(top) != simdjson::SUCCESS) {
        return false;
    }
    std::optional<simdjson::dom::element> message;
    std::optional<simdjson::dom::element> top_usage;
    std::optional<simdjson::dom::element> timestamp;
    for (simdjson::dom::key_value_pair field : top) {
        if (field.key == "message") {
            message = field.value;
        } else if (field.key == "usage") {
            top_usage = field.value;
        } else if (field.key == "timestamp") {
            timestamp = field.value;
        }
    }
    std::optional<simdjson::dom::element> usage_element;
    std::optional<simdjson::dom::element> id;
    simdjson::dom::object message_object;
    if (message && message->get_object().get(message_object) == simdjson::SUCCESS) {
        for (simdjson::dom::key_value_pair field : message_object) {
            if (field.key == "usage") {
                usage_element = field.value;
            } else if (field.key == "id") {
                id = field.value;
            }
        }
    }
    if (!usage_element) {
        usage_element = top_usage;
    }
    if (!usage_element) {
        return false;
    }
    simdjson::dom::object usage;
    if (usage_element->get_object().get(usage) == simdjson::SUCCESS) {
        std::optional<simdjson::dom::element> counters[std::size(k_counters)];
        for (simdjson::dom::key_value_pair field : usage) {
            for (std::size_t i = 0; i < std::size(k_counters); ++i) {
                if (field.key == k_counters[i]) {
                    counters[i] = field.value;
                    break;
                }
            }
        }
        for (const auto& counter : counters) {
            std::uint64_t value = 0;
            if (counter && counter->get_uint64().get(value) == simdjson::SUCCESS) {
                fields.tokens = saturating_add(fields.tokens, value);
            }
        }
    }
    std::string_view text;
    if (timestamp && timestamp->get_string().get(text) == simdjson::SUCCESS) {
        fields.timestamp = text;
    }
    if (id && id->get_string().get(text) == simdjson::SUCCESS) {
        fields.id = text;
    }
    return true;
}

// The same from the general reader, for the rare line simdjson refuses.
bool read_fields(const Json& doc, LineFields& fields) {
    const Json* usage = common::find_pointer(doc, "/message/usage");
    if (usage == nullptr) {
        usage = common::find_pointer(doc, "/usage");
    }
    if (usage == nullptr) {
        return false;
    }
    if (usage->is_object()) {
        for (std::string_view key : k_counters) {
            auto value = usage->find(std::string(key));
            if (value != usage->end() && value->is_number_unsigned()) {
                fields.tokens = saturating_add(fields.tokens, value->get<std::uint64_t>());
            }
        }
    }
    if (const Json* timestamp = common::find_pointer(doc, "/timestamp");
        timestamp != nullptr && timestamp->is_string()) {
        fields.timestamp = timestamp->get_ref<const std::string&>();
    }
    if (const Json* id = common::find_pointer(doc, "/message/id");
        id != nullptr && id->is_string()) {
        fields.id = id->get_ref<const std::string&>();
    }
    return true;
}

// Most lines carry no usage at all (user turns, tool output) and are most of
// the bytes. The on-demand reader finds that out without building the whole
// document; a line it cannot rule out, valid or not, gets the full read below,
// which alone decides. Where it does rule a line out, the line either has no
// "usage" member at the two places read, or is not valid JSON: ignored both ways.
bool SessionReader::may_have_usage(std::string_view line) {
    simdjson::ondemand::document doc;
    simdjson::ondemand::object top;
    if (m_finder.iterate(line.data(), line.size(), line.size() + simdjson::SIMDJSON_PADDING)
                .get(doc) != simdjson::SUCCESS ||
        doc.get_object().get(top) != simdjson::SUCCESS) {
        return true;
    }
    for (auto field : top) {
        std::string_view key;
        if (field.error() != simdjson::SUCCESS ||
            field.value_unsafe().unescaped_key().get(key) != simdjson::SUCCESS) {
            return true;
        }
        if (key == "usage") {
            return true;
        }
        if (key != "message") {
            continue;
        }
        simdjson::ondemand::object message;
        if (field.value_unsafe().value().get_object().get(message) != simdjson::SUCCESS) {
            continue;
        }
        for (auto inner : message) {
            if (inner.error() != simdjson::SUCCESS ||
                inner.value_unsafe().unescaped_key().get(key) != simdjson::SUCCESS ||
                key == "usage") {
                return true;
            }
        }
    }
    return false;
}

void SessionReader::add_line(std::string_view line, const SessionFile& file,
                             std::uint64_t line_number, simdjson::dom::parser& parser,
                             MessageMap& messages) {
    LineFields fields;
    simdjson::dom::element doc;
    // The buffer keeps SIMDJSON_PADDING readable bytes after every line.
    auto error = parser.parse(line.data(), line.size(), false).get(doc);
    std::optional<Json> fallback_doc;
    if (error == simdjson::SUCCESS) {
        if (!read_fields(doc, fields)) {
            return;
        }
    } else if (error == simdjson::NUMBER_ERROR) {
        // An integer past 64 bits is a float to the general reader, not a fault.
        auto parsed = parse_json_text(line);
        if (!parsed) {
            return;
        }
        fallback_doc = std::move(*parsed);
        if (!read_fields(*fallback_doc, fields)) {
            return;
        }
    } else {
        return;
    }
    if (fields.tokens == 0) {
        return;
    }
    std::string_view timestamp = fields.timestamp.value_or(std::string_view());
    if (timestamp.size() < 10 ||
        (timestamp.size() > 10 && (static_cast<unsigned char>(timestamp[10]) & 0xC0) == 0x80)) {
        return;
    }
    MessageRecord record{};
    std::memcpy(record.day.data(), timestamp.data(), 10);
    record.tokens = fields.tokens;

    std::string_view id = fields.id;
    std::string fallback_id;
    if (id.empty()) {
        if (m_path_text.empty()) {
            m_path_text = path_text(file.path);
        }
        fallback_id = m_path_text + ":" + std::to_string(line_number);
        id = fallback_id;
    }
    keep_largest(messages, id, record);
}

void SessionReader::add_file(const SessionFile& file, MessageMap& messages) {
    int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    m_path_text.clear();
    if (m_buffer.size() < k_read_chunk + simdjson::SIMDJSON_PADDING) {
        m_buffer.resize(k_read_chunk + simdjson::SIMDJSON_PADDING);
    }
    std::size_t filled = 0; // bytes at the buffer's start not yet split into lines
    std::uint64_t line_number = 0;
    auto handle = [&](const char* begin, std::size_t length) {
        if (length > 0 && begin[length - 1] == '\r') {
            --length;
        }
        std::string_view line(begin, length);
        if (m_large_line_lock != nullptr && length > k_large_line) {
            std::lock_guard lock(*m_large_line_lock);
            simdjson::dom::parser large; // released before the lock
            add_line(line, file, line_number, large, messages);
        } else if (length > k_large_line || may_have_usage(line)) {
            // A large line is read once: the quick look would hold a second
            // parser of its size.
            add_line(line, file, line_number, m_parser, messages);
        }
        ++line_number;
    };
    for (;;) {
        std::size_t capacity = m_buffer.size() - simdjson::SIMDJSON_PADDING;
        if (filled == capacity) {
            // One line longer than the buffer: grow it.
            m_buffer.resize(capacity * 2 + simdjson::SIMDJSON_PADDING);
            capacity = m_buffer.size() - simdjson::SIMDJSON_PADDING;
        }
        ssize_t n = ::read(fd, m_buffer.data() + filled, capacity - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break; // what was counted stays
        }
        if (n == 0) {
            if (filled > 0) {
                handle(m_buffer.data(), filled);
            }
            break;
        }
        std::size_t end = filled + static_cast<std::size_t>(n);
        const char* data = m_buffer.data();
        std::size_t start = 0;
        while (const void* found = std::memchr(data + start, '\n', end - start)) {
            std::size_t newline = static_cast<const char*>(found) - data;
            handle(data + start, newline - start);
            start = newline + 1;
        }
        filled = end - start;
        if (start > 0 && filled > 0) {
            std::memmove(m_buffer.data(), m_buffer.data() + start, filled);
        }
    }
    ::close(fd);
    if (m_large_line_lock != nullptr &&
        m_buffer.size() > k_read_chunk + simdjson::SIMDJSON_PADDING) {
        std::vector<char>().swap(m_buffer); // a long line's buffer goes with its file
    }
}

std::map<std::string, std::uint64_t> day_totals(const MessageMap& messages) {
    std::map<std::string, std::uint64_t> days;
    for (const auto& [key, record] : messages) {
        auto& total = days[std::string(record.day.data(), record.day.size())];
        total = saturating_add(total, record.tokens);
    }
    return days;
}

} // namespace

engine::TokenUsage token_usage_from_days(const std::vector<DayTokens>& days) {
    engine::TokenUsage usage;
    std::uint64_t lifetime = 0;
    for (const auto& [day, tokens] : days) {
        usage.daily.push_back({day, tokens});
        lifetime = saturating_add(lifetime, tokens);
        if (!usage.peak_daily || tokens > *usage.peak_daily) {
            usage.peak_daily = tokens;
        }
    }
    usage.lifetime = lifetime;
    usage.history = engine::TokenHistory::local_sessions(
        days.empty() ? std::nullopt : std::optional<std::string>(days.front().first), std::nullopt);
    return usage;
}

std::optional<DayTokens> read_stats_cache_day(const Json& element) {
    if (!element.is_object()) {
        return std::nullopt;
    }
    auto date = element.find("date");
    auto by_model = element.find("tokensByModel");
    if (date == element.end() || !date->is_string() || by_model == element.end() ||
        !by_model->is_object()) {
        return std::nullopt;
    }
    std::uint64_t tokens = 0;
    for (const auto& [model, count] : by_model->items()) {
        if (count.is_number_unsigned()) {
            tokens = saturating_add(tokens, count.get<std::uint64_t>());
        }
    }
    return DayTokens{date->get<std::string>(), tokens};
}

Result<engine::TokenUsage> read_claude_stats_cache(const fs::path& path) {
    auto document = read_json_file_limited(path, k_stats_cache_limit);
    if (!document) {
        return tl::unexpected(document.error());
    }
    std::vector<DayTokens> days;
    if (document->is_object()) {
        auto daily = document->find("dailyModelTokens");
        if (daily != document->end() && daily->is_array()) {
            for (const auto& element : *daily) {
                if (auto day = read_stats_cache_day(element)) {
                    days.push_back(std::move(*day));
                }
            }
        }
    }
    return token_usage_from_days(days);
}

Result<void> collect_claude_session_files(const fs::path& directory, unsigned depth,
                                          std::vector<SessionFile>& list) {
    if (depth > k_max_depth || list.size() >= k_max_listed_files) {
        return {};
    }
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        return fail(ProviderErrorKind::Operation,
                    "Could not read Claude sessions: " + common::os_error_text(errno));
    }
    std::vector<fs::path> subdirectories;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        fs::path path = directory / std::string(name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            subdirectories.push_back(std::move(path));
        } else if (S_ISREG(st.st_mode) && has_jsonl_extension(name)) {
            auto modified = std::chrono::seconds(st.st_mtim.tv_sec) +
                            std::chrono::nanoseconds(st.st_mtim.tv_nsec);
            list.push_back({std::move(path), modified, static_cast<std::uint64_t>(st.st_size)});
        }
    }
    ::closedir(dir);
    // Descend after the listing is closed, so deep trees hold one open
    // directory at a time.
    for (const auto& subdirectory : subdirectories) {
        if (auto walked = collect_claude_session_files(subdirectory, depth + 1, list); !walked) {
            return walked;
        }
    }
    return {};
}

unsigned claude_scan_threads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, k_max_scan_threads);
}

std::optional<engine::TokenUsage> scan_claude_session_files(std::vector<SessionFile> files,
                                                            unsigned threads) {
    std::stable_sort(files.begin(), files.end(), [](const SessionFile& a, const SessionFile& b) {
        return a.modified > b.modified;
    });
    std::vector<const SessionFile*> chosen;
    std::uint64_t budget_used = 0;
    std::size_t examined = std::min(files.size(), k_max_examined_files);
    for (std::size_t i = 0; i < examined; ++i) {
        const auto& file = files[i];
        if (file.size > k_max_file_bytes ||
            saturating_add(budget_used, file.size) > k_max_scan_bytes) {
            continue;
        }
        budget_used += file.size;
        chosen.push_back(&file);
    }

    MessageMap messages;
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, chosen.size()));
    if (threads <= 1) {
        SessionReader reader;
        for (const SessionFile* file : chosen) {
            reader.add_file(*file, messages);
        }
    } else {
        // Files are independent: read them in parallel into one map each,
        // then merge in the sequential order so the result is the same.
        std::vector<MessageMap> per_file(chosen.size());
        std::atomic<std::size_t> next{0};
        std::mutex large_line_lock;
        auto work = [&] {
            SessionReader reader(&large_line_lock);
            for (std::size_t i;
                 (i = next.fetch_add(1, std::memory_order_relaxed)) < chosen.size();) {
                reader.add_file(*chosen[i], per_file[i]);
            }
        };
        {
            std::vector<std::jthread> helpers;
            for (unsigned t = 1; t < threads; ++t) {
                helpers.emplace_back(work);
            }
            work();
        }
        messages = std::move(per_file.front());
        for (std::size_t i = 1; i < per_file.size(); ++i) {
            for (auto& [id, record] : per_file[i]) {
                keep_largest(messages, id, record);
            }
            MessageMap().swap(per_file[i]);
        }
    }
    if (messages.empty()) {
        return std::nullopt;
    }
    std::vector<DayTokens> days;
    for (auto& [day, tokens] : day_totals(messages)) {
        days.emplace_back(day, tokens);
    }
    return token_usage_from_days(days);
}

Result<std::optional<engine::TokenUsage>> read_claude_sessions(const ClaudeContext& ctx,
                                                               ClaudeCodeState& state) {
    auto now = ctx.monotonic_now();
    if (state.session_usage_cache &&
        now - state.session_usage_cache->first < k_session_cache_lifetime) {
        return state.session_usage_cache->second;
    }
    if (!state.projects_dir || !is_directory_following(*state.projects_dir)) {
        return std::optional<engine::TokenUsage>{};
    }
    std::vector<SessionFile> files;
    if (auto walked = collect_claude_session_files(*state.projects_dir, 0, files); !walked) {
        return tl::unexpected(walked.error());
    }
    auto usage = scan_claude_session_files(std::move(files), claude_scan_threads());
    state.session_usage_cache.emplace(ctx.monotonic_now(), usage);
    return usage;
}

std::optional<engine::ObservedValue<engine::TokenUsage>>
read_claude_token_usage(const ClaudeContext& ctx, ClaudeCodeState& state,
                        std::uint64_t collected_at, std::vector<std::string>& warnings) {
    if (state.stats_cache_path && is_regular_file_following(*state.stats_cache_path)) {
        auto stats = read_claude_stats_cache(*state.stats_cache_path);
        if (stats) {
            return engine::ObservedValue<engine::TokenUsage>{std::move(*stats),
                                                             usage_provenance(collected_at)};
        }
        warnings.push_back(engine::display_provider_error(stats.error()));
    }
    auto sessions = read_claude_sessions(ctx, state);
    if (!sessions) {
        warnings.push_back(engine::display_provider_error(sessions.error()));
        return std::nullopt;
    }
    if (!*sessions) {
        return std::nullopt;
    }
    return engine::ObservedValue<engine::TokenUsage>{std::move(**sessions),
                                                     usage_provenance(collected_at)};
}

} // namespace quenfold::claude_code
