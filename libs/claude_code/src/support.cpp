/*
 * Prepares program paths for launching and parses JSON text through the common record reader.
 */
#include "support.hpp"

#include <quenfold/common/record.hpp>

namespace quenfold::claude_code {

std::string program_argument(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // "claude" becomes "./claude", while "bin/claude" already has a slash and stays unchanged.
    return text.find('/') == std::string::npos ? "./" + text : text;
}

tl::expected<nlohmann::json, std::string> parse_json_text(std::string_view bytes) {
    return common::read_record_text<nlohmann::json>(bytes);
}

} // namespace quenfold::claude_code
