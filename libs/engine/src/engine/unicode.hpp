#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quenfold::engine::detail {

// Unicode White_Space code points; bytes that do not decode count as other text.
std::string_view trim_unicode_whitespace(std::string_view text);
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);
// The first `count` code points of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count);

} // namespace quenfold::engine::detail
