#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Small UTF-8 helpers for the log's character-based rules.
namespace quenfold::desktop::utf8 {

// Decodes the character at `i` and advances `i`; a malformed sequence gives U+FFFD and advances
// by one byte.
char32_t decode(std::string_view text, std::size_t& i);

void append(std::string& out, char32_t c);

// Replaces each malformed sequence with one U+FFFD.
std::string lossy(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

} // namespace quenfold::desktop::utf8
