#pragma once

// Small helpers shared by this library's files.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace quenfold::claude_code {

bool is_valid_utf8(std::string_view text);

// One strict JSON document; the error is the reader's description of the
// fault with " at line L column C".
tl::expected<nlohmann::json, std::string> parse_json_text(std::string_view bytes);

// A path as a program argument for run_process: one without a '/' is made
// explicit so it names the file in the working directory, not a PATH entry.
std::string program_argument(const std::filesystem::path& path);

// Unicode white space trimmed from both ends.
std::string_view trim_unicode_space(std::string_view text);

} // namespace quenfold::claude_code
