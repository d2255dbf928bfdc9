#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenfold::common {

inline constexpr char32_t k_replacement_char = 0xFFFD;

// One character read from UTF-8 text.
struct Utf8Char {
    // The code point; U+FFFD for a broken sequence.
    char32_t code = k_replacement_char;
    // Bytes it takes (at least 1). A broken sequence covers its maximal valid prefix, so
    // stepping by it gives one U+FFFD per broken sequence, as lossy_utf8 does.
    std::size_t length = 1;
    bool valid = false;
};

// Strict decoding of the character at byte offset `i` (i < text.size()): overlong forms,
// surrogates and values above U+10FFFF are broken sequences. Any thread.
Utf8Char decode_utf8(std::string_view text, std::size_t i);

bool is_valid_utf8(std::string_view text);

// Replaces every invalid UTF-8 sequence with U+FFFD, grouping bytes the way
// Rust's String::from_utf8_lossy does. Valid input is returned unchanged.
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 form of a code point (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t code);

// The Unicode White_Space property.
bool is_white_space(char32_t code);

// The first `count` characters; a broken sequence counts as one, as in lossy_utf8.
std::string_view first_chars(std::string_view text, std::size_t count);

// Strips White_Space characters from both ends; a broken sequence counts as other text.
std::string_view trim_white_space(std::string_view text);

} // namespace quenfold::common
