#pragma once

// Small helpers shared by this library's files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <quenfold/claude_code/config.hpp>
#include <quenfold/claude_code/provider.hpp>
#include <quenfold/common/record.hpp>
#include <quenfold/common/result.hpp>

namespace quenfold::claude_code {

// The two halves of detect_claude_code: every path but the executable's, and
// the search for a working `claude` (the slow half: it runs the probes).
ClaudeCodeState detect_claude_files(const ClaudeContext& ctx);
std::optional<std::filesystem::path> find_claude_executable(const ClaudeContext& ctx);

// One strict JSON document; the error is the reader's description of the
// fault with " at line L column C".
tl::expected<nlohmann::json, std::string> parse_json_text(std::string_view bytes);

// A path as a program argument for run_process: one without a '/' is made
// explicit so it names the file in the working directory, not a PATH entry.
std::string program_argument(const std::filesystem::path& path);

// One of this program's own files: a record with "schemaVersion" 1.
// InvalidData "<invalid><reader's message>" or "<unsupported><version>".
template <class T>
Result<T> read_schema_one_record(const std::filesystem::path& path, std::uint64_t limit,
                                 const char* invalid, const char* unsupported) {
    QF_TRY_ASSIGN(const Json value, read_json_file_limited(path, limit));
    auto record = common::read_record<T>(value);
    if (!record) {
        return fail(ProviderErrorKind::InvalidData, invalid + record.error());
    }
    if (record->schema_version != 1) {
        return fail(ProviderErrorKind::InvalidData,
                    unsupported + std::to_string(record->schema_version));
    }
    return std::move(*record);
}

} // namespace quenfold::claude_code
