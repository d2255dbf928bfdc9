#pragma once

#include <string_view>
#include <vector>

namespace quenfold::engine::detail {

// Words between runs of Unicode White_Space; a broken UTF-8 sequence counts as other text.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

} // namespace quenfold::engine::detail
