#include "quenfold/claude_code/token_usage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <simdjson.h>

#include <quenfold/common/json.hpp>
#include <quenfold/common/os_error.hpp>
#include <quenfold/common/result.hpp>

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
constexpr unsigned k_max_scan_threads = 16;
// Keys are split into this many groups by hash, each merged on its own.
constexpr unsigned k_shard_bits = 6;
constexpr std::size_t k_shards = std::size_t{1} << k_shard_bits;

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

using Day = std::array<char, 10>;

struct MessageRecord {
    Day day;
    std::uint64_t tokens;
};

// A message seen in several records counts once, with its largest counter and
// the day of the first record reaching it. Records are folded in the order of
// the files and of their lines; folding any run of them first gives the same.
void keep_largest(MessageRecord& kept, const MessageRecord& record) {
    if (kept.tokens < record.tokens) {
        kept = record;
    }
}

// One counted record of a file: its key is `size` bytes at `offset` of the
// file's key text.
struct KeyedRecord {
    std::uint64_t hash;
    std::size_t offset;
    std::uint32_t size;
    MessageRecord record;
};

std::size_t shard_of(std::uint64_t hash) {
    return static_cast<std::size_t>(hash >> (64 - k_shard_bits));
}

// What one file counted, grouped by key shard, in line order within a shard.
struct FileRecords {
    std::string keys;
    std::vector<KeyedRecord> records;
    std::array<std::uint32_t, k_shards + 1> shard_start{};

    std::string_view key(const KeyedRecord& record) const {
        return std::string_view(keys).substr(record.offset, record.size);
    }
};

// Reads session files into their records; one per thread.
class SessionReader {
  public:
    // With a shared lock, lines past k_large_line are parsed one at a time
    // across threads and their parser memory is released afterwards, so
    // parallel readers never hold more than one huge parse.
    explicit SessionReader(std::mutex* large_line_lock = nullptr)
        : m_large_line_lock(large_line_lock) {}
    void add_file(const SessionFile& file, FileRecords& out);

  private:
    void add_line(std::string_view line, const SessionFile& file, std::uint64_t line_number,
                  simdjson::dom::parser& parser, FileRecords& out);
    void add_record(std::string_view key, const MessageRecord& record, FileRecords& out);
    bool may_have_usage(std::string_view line);

    static constexpr std::size_t k_large_line = 1024 * 1024;

    simdjson::dom::parser m_parser;
    simdjson::ondemand::parser m_finder;
    std::vector<char> m_buffer;
    std::vector<KeyedRecord> m_records;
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

void SessionReader::add_record(std::string_view key, const MessageRecord& record,
                               FileRecords& out) {
    // The records of one message's content blocks follow each other: fold
    // them here already.
    if (!m_records.empty()) {
        KeyedRecord& last = m_records.back();
        if (out.key(last) == key) {
            keep_largest(last.record, record);
            return;
        }
    }
    m_records.push_back({std::hash<std::string_view>{}(key), out.keys.size(),
                         static_cast<std::uint32_t>(key.size()), record});
    out.keys.append(key);
}

void SessionReader::add_line(std::string_view line, const SessionFile& file,
                             std::uint64_t line_number, simdjson::dom::parser& parser,
                             FileRecords& out) {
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
    add_record(id, record, out);
}

void SessionReader::add_file(const SessionFile& file, FileRecords& out) {
    int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    m_path_text.clear();
    m_records.clear();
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
            add_line(line, file, line_number, large, out);
        } else if (length > k_large_line || may_have_usage(line)) {
            // A large line is read once: the quick look would hold a second
            // parser of its size.
            add_line(line, file, line_number, m_parser, out);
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
    // Group by shard, keeping line order within each.
    std::array<std::uint32_t, k_shards + 1>& start = out.shard_start;
    start.fill(0);
    for (const auto& record : m_records) {
        ++start[shard_of(record.hash) + 1];
    }
    for (std::size_t shard = 0; shard < k_shards; ++shard) {
        start[shard + 1] += start[shard];
    }
    std::array<std::uint32_t, k_shards> next;
    std::copy(start.begin(), start.end() - 1, next.begin());
    out.records.resize(m_records.size());
    for (const auto& record : m_records) {
        out.records[next[shard_of(record.hash)]++] = record;
    }
}

// Day totals. A saturating sum is the true sum capped, so it does not depend
// on the order of the additions.
struct DayHash {
    std::size_t operator()(const Day& day) const noexcept {
        return std::hash<std::string_view>{}(std::string_view(day.data(), day.size()));
    }
};
using DayTotals = std::unordered_map<Day, std::uint64_t, DayHash>;

// A key of one shard's map: the text lives in a file's records.
struct ShardKey {
    std::string_view text;
    std::uint64_t hash;
    bool operator==(const ShardKey& other) const {
        return hash == other.hash && text == other.text;
    }
};
struct ShardKeyHash {
    std::size_t operator()(const ShardKey& key) const noexcept { return key.hash; }
};

// Folds one shard of every file, in file order, and adds its messages to `totals`.
void merge_shard(const std::vector<FileRecords>& files, std::size_t shard, DayTotals& totals) {
    std::size_t count = 0;
    for (const auto& file : files) {
        count += file.shard_start[shard + 1] - file.shard_start[shard];
    }
    if (count == 0) {
        return;
    }
    std::unordered_map<ShardKey, MessageRecord, ShardKeyHash> messages;
    messages.reserve(count);
    for (const auto& file : files) {
        for (std::uint32_t i = file.shard_start[shard]; i < file.shard_start[shard + 1]; ++i) {
            const KeyedRecord& keyed = file.records[i];
            auto [it, inserted] =
                messages.try_emplace(ShardKey{file.key(keyed), keyed.hash}, keyed.record);
            if (!inserted) {
                keep_largest(it->second, keyed.record);
            }
        }
    }
    for (const auto& [key, record] : messages) {
        auto& total = totals[record.day];
        total = saturating_add(total, record.tokens);
    }
}

// Runs work(worker) on up to `count` workers, the calling thread being worker
// 0, and returns when all have finished. Work must be shared out dynamically:
// when no more threads can be started, fewer workers do it all. The first
// exception of any worker is rethrown here.
template <class Work> void run_workers(unsigned count, const Work& work) {
    std::mutex failure_lock;
    std::exception_ptr failure;
    auto guarded = [&](unsigned worker) {
        try {
            work(worker);
        } catch (...) {
            std::lock_guard lock(failure_lock);
            if (!failure) {
                failure = std::current_exception();
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        helpers.reserve(count);
        for (unsigned worker = 1; worker < count; ++worker) {
            try {
                helpers.emplace_back(guarded, worker);
            } catch (const std::system_error&) {
                break;
            }
        }
        guarded(0);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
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
    QF_TRY_ASSIGN(const Json document, read_json_file_limited(path, k_stats_cache_limit));
    std::vector<DayTokens> days;
    if (document.is_object()) {
        auto daily = document.find("dailyModelTokens");
        if (daily != document.end() && daily->is_array()) {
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
        QF_TRY(collect_claude_session_files(subdirectory, depth + 1, list));
    }
    return {};
}

unsigned claude_scan_threads() {
    unsigned available = 0;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
        available = static_cast<unsigned>(CPU_COUNT(&cpus));
    }
    if (available == 0) {
        available = std::thread::hardware_concurrency();
    }
    return std::clamp(available, 1u, k_max_scan_threads);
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

    // Files are independent: they are read in parallel, each into its own
    // records. Then each shard of keys is merged on its own, over the files in
    // the order above, so the result is the sequential one whatever the
    // threads.
    if (chosen.empty()) {
        return std::nullopt;
    }
    threads = static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, chosen.size()));
    std::vector<FileRecords> per_file(chosen.size());
    std::mutex large_line_lock;
    std::atomic<std::size_t> next_file{0};
    run_workers(threads, [&](unsigned) {
        SessionReader reader(threads > 1 ? &large_line_lock : nullptr);
        for (std::size_t i;
             (i = next_file.fetch_add(1, std::memory_order_relaxed)) < chosen.size();) {
            reader.add_file(*chosen[i], per_file[i]);
        }
    });
    std::vector<DayTotals> totals(threads);
    std::atomic<std::size_t> next_shard{0};
    run_workers(threads, [&](unsigned worker) {
        for (std::size_t shard;
             (shard = next_shard.fetch_add(1, std::memory_order_relaxed)) < k_shards;) {
            merge_shard(per_file, shard, totals[worker]);
        }
    });

    std::map<std::string, std::uint64_t> by_day;
    for (const auto& part : totals) {
        for (const auto& [day, tokens] : part) {
            auto& total = by_day[std::string(day.data(), day.size())];
            total = saturating_add(total, tokens);
        }
    }
    if (by_day.empty()) {
        return std::nullopt;
    }
    std::vector<DayTokens> days(by_day.begin(), by_day.end());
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
    QF_TRY(collect_claude_session_files(*state.projects_dir, 0, files));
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
