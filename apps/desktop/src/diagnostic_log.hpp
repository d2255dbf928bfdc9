#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <quenfold/common/env.hpp>

namespace quenfold::desktop {

inline constexpr std::uint64_t k_log_maximum_file_bytes = 2'097'152;
inline constexpr std::uint64_t k_log_retained_backups = 4;

// Where the log lives. `owner_check` is set for the temporary-directory fallback: a shared
// directory such as /tmp may hold a "quenfold" directory planted by someone else.
struct LogLocation {
    std::filesystem::path path;
    bool owner_check = false;
};

// Picks the log path from XDG_STATE_HOME, HOME and TMPDIR (an empty value counts as unset).
LogLocation resolve_log_location(const common::Environment& env);

// Masks credentials in free text, collapses whitespace and caps the length at 4,000 characters.
std::string redact_diagnostic_text(std::string_view text);
// Keeps Unicode letters, digits and "-" of the first 64 characters; everything else becomes "_".
std::string sanitize_log_token(std::string_view text, std::string_view fallback);
std::string quote_log_value(std::string_view text);
// Upper-cased level names from pages: WARN, DEBUG, ERROR, everything else INFO.
std::string map_page_log_level(std::string_view level);

// One append-only log file per user with rotation. Thread-safe; never reports failures to the
// caller (they go to the error sink, by default standard error).
class DiagnosticLogger {
  public:
    struct Options {
        std::uint64_t maximum_file_bytes = k_log_maximum_file_bytes;
        std::uint64_t retained_backups = k_log_retained_backups;
        std::function<std::chrono::system_clock::time_point()> wall_clock;
        std::function<void(std::string_view)> error_sink;
    };

    explicit DiagnosticLogger(LogLocation location);
    DiagnosticLogger(LogLocation location, Options options);

    // Any thread. `fields` contributes only when it is a JSON object.
    void write_entry(std::string_view level, std::string_view category, std::string_view message,
                     const nlohmann::json& fields = nullptr);

    const std::filesystem::path& path() const { return m_location.path; }
    std::uint64_t maximum_file_bytes() const { return m_options.maximum_file_bytes; }
    std::uint64_t retained_backups() const { return m_options.retained_backups; }

    // The reply of `diagnostic_log_info`.
    nlohmann::ordered_json info() const;

  private:
    void write_locked(std::string_view level, std::string_view category, std::string_view message,
                      const nlohmann::json& fields);
    bool prepare_directory();
    bool rotate_if_needed(std::uint64_t line_bytes);
    void report(std::string_view error);

    LogLocation m_location;
    Options m_options;
    std::mutex m_write_lock;
    bool m_poisoned = false;
};

// Builds the line of one entry (without its line feed), as the logger writes it.
std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view level,
                            std::string_view category, std::string_view message,
                            const nlohmann::json& fields);

} // namespace quenfold::desktop
