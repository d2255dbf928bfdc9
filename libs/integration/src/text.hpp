#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Text rules shared by the connector output readers.
namespace quenfold::integration::text {

// Full Unicode lower-casing of UTF-8 text (invalid bytes become U+FFFD).
std::string to_lower(std::string_view text);
// Unicode White_Space removed at both ends.
std::string_view trim(std::string_view text);
// Lines ending at "\n" with a "\r" before it dropped; no empty last line after a final
// line end, none at all for an empty text.
std::vector<std::string_view> split_lines(std::string_view text);
// Eight bullets, what a masked token shows.
inline constexpr std::string_view k_token_mask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
// Every occurrence of the token, ASCII case ignored (a tool may print it upper- or lower-cased),
// as k_token_mask; an empty token changes nothing.
std::string mask_token(std::string_view text, std::string_view token);

} // namespace quenfold::integration::text

namespace quenfold::integration::text {
// The pieces between runs of Unicode white space, empty pieces dropped.
std::vector<std::string> split_white_space(std::string_view text);
// The text up to its first Unicode white space.
std::string_view first_word(std::string_view text);
} // namespace quenfold::integration::text
